// The dialogs as a screen reader finds them: the tray agent on a private Xvfb display with its own
// session D-Bus and AT-SPI bus; the tree is read over AT-SPI by read_dialog_atspi.py (pyatspi), as
// Orca reads it.
#include <cstdio>
#include <vector>

#include "tests/app/AgentOnXvfb.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct AccessibleLine {
  std::string role, name, description, labelledBy;
};

class ScreenReaderOnXvfb : public kx::test::AgentOnXvfb {
 protected:
  // The token, and a session bus for the agent and the reader (the AT-SPI bus starts on it).
  void PrepareResources(const std::filesystem::path& resources) override {
    ASSERT_FALSE(kx::test::SharedSoftHsmToken().UserPin().empty());
    std::ofstream(resources / "KestoXHRService.json")
        << json{{"modules", {{"eToken", kx::test::kSoftHsmModule}}}}.dump();
    FILE* bus = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    ASSERT_NE(bus, nullptr);
    char line[512];
    if (fgets(line, sizeof line, bus) != nullptr) mBus = std::string(line).substr(0, std::strcspn(line, "\n"));
    if (fgets(line, sizeof line, bus) != nullptr) mBusPid = std::atoi(line);
    pclose(bus);
    ASSERT_FALSE(mBus.empty()) << "no session bus";
  }
  void ChildEnvironment() override {
    setenv("DBUS_SESSION_BUS_ADDRESS", mBus.c_str(), 1);
    setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
  }
  void TearDown() override {
    AgentOnXvfb::TearDown();
    if (mBusPid > 0) kill(mBusPid, SIGTERM);
  }

  // The window titled `title` as the reader finds it, in reading order.
  std::vector<AccessibleLine> Read(const std::string& title) {
    const std::string out = X("DBUS_SESSION_BUS_ADDRESS='" + mBus +
                              "' /usr/bin/python3 " KX_ATSPI_READER " KestoXHRService '" + title + "' 10");
    std::vector<AccessibleLine> lines;
    std::istringstream in(out);
    std::string text;
    while (std::getline(in, text)) {
      AccessibleLine line;
      std::istringstream fields(text);
      std::getline(fields, line.role, '|');
      std::getline(fields, line.name, '|');
      std::getline(fields, line.description, '|');
      std::getline(fields, line.labelledBy, '|');
      lines.push_back(line);
    }
    return lines;
  }

  std::string mBus;
  pid_t mBusPid = -1;
};

TEST_F(ScreenReaderOnXvfb, PinDialogReadsTheHostFirstAndNamesItsField) {
  ASSERT_EQ(Send(R"({"action":"LoadLib","data":{"model":"eToken"}})").get(), "0");
  auto answer = Send(R"({"action":"CheckPassword","data":{}})");
  const std::string window = X("timeout 10 xdotool search --sync --onlyvisible --name '^Token PIN$' | head -1");
  ASSERT_FALSE(window.empty()) << "no dialog";
  const auto lines = Read("Token PIN");
  std::string all;
  for (const auto& line : lines)
    all += line.role + "|" + line.name + "|" + line.description + "|" + line.labelledBy + "\n";
  ASSERT_GE(lines.size(), 3u) << all;
  EXPECT_EQ(lines[0].role, "dialog") << all;
  EXPECT_EQ(lines[0].description, "Requested by http://localhost:80 (not secure)") << all;
  // The first text read is the host line.
  const auto firstLabel = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.role == "label"; });
  ASSERT_NE(firstLabel, lines.end()) << all;
  EXPECT_EQ(firstLabel->name, "Requested by http://localhost:80 (not secure)") << all;
  const auto field = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.role == "password text"; });
  ASSERT_NE(field, lines.end()) << all;
  EXPECT_EQ(field->name, "PIN") << all;
  EXPECT_EQ(field->labelledBy, "PIN:") << all;

  X("xdotool windowfocus --sync " + window);
  X("xdotool key Escape");
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "0x1");
}

// The keypad's code is read symbol by symbol, each pad key by its label, the code field by name.
TEST_F(ScreenReaderOnXvfb, KeypadReadsTheCodeAndEveryKey) {
  std::filesystem::remove(state);
  auto answer = Send(R"({"action":"ShowGR"})");
  auto values = ReadState();
  ASSERT_EQ(values["captcha"].size(), 6u);
  const auto lines = Read("Security Keypad");
  std::string all, spoken = "Code to type:";
  for (const auto& line : lines)
    all += line.role + "|" + line.name + "|" + line.description + "|" + line.labelledBy + "\n";
  for (const char symbol : values["captcha"]) spoken += std::string(" ") + symbol;
  auto has = [&](const std::string& role, const std::string& name) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.role == role && l.name == name; });
  };
  EXPECT_TRUE(has("push button", spoken)) << all;
  EXPECT_TRUE(has("push button", "Confirm")) << all;
  int digits = 0;  // nine digit keys beside the confirm key
  for (const auto& line : lines)
    digits += line.role == "push button" && line.name.size() == 1 && std::isdigit(line.name[0]);
  EXPECT_EQ(digits, 9) << all;
  const auto field = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.role == "text"; });
  ASSERT_NE(field, lines.end()) << all;
  EXPECT_EQ(field->name, "Type the code shown above") << all;
  EXPECT_EQ(field->description, spoken) << all;
  ASSERT_FALSE(FocusKeypad("Security Keypad").empty());
  X("xdotool key Escape");
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "0x1");
}

}  // namespace
