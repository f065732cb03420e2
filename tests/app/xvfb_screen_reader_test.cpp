// The dialogs as a screen reader finds them: the tray agent on a private Xvfb display with its own
// session D-Bus and AT-SPI bus; the tree is read over AT-SPI by read_dialog_atspi.py (pyatspi), as
// Orca reads it. The token is SoftHSM behind the fault module, whose slow signatures keep the
// progress dialog open long enough to be read.
#include <cstdio>
#include <optional>
#include <vector>

#include "tests/app/AgentOnXvfb.h"
#include "tests/support/FaultModule.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct AccessibleLine {
  std::string role, name, description, labelledBy;
};

constexpr const char* kReaderName = "陳大文 Reader";
constexpr const char* kHostLine = "Requested by http://localhost:80 (not secure)";

// The lines as the reader printed them, for failure messages.
std::string Joined(const std::vector<AccessibleLine>& lines) {
  std::string all;
  for (const auto& line : lines)
    all += line.role + "|" + line.name + "|" + line.description + "|" + line.labelledBy + "\n";
  return all;
}

// Where the first line of `role` (and `name`, when given) is in the reading order; -1 if none.
int IndexOf(const std::vector<AccessibleLine>& lines, const std::string& role, const std::string& name = {}) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].role == role && (name.empty() || lines[i].name == name)) return static_cast<int>(i);
  }
  return -1;
}

class ScreenReaderOnXvfb : public kx::test::AgentOnXvfb {
 protected:
  // The token, and a session bus for the agent and the reader (the AT-SPI bus starts on it).
  void PrepareResources(const std::filesystem::path& resources) override {
    kx::test::SoftHsmToken& token = kx::test::SharedSoftHsmToken();
    ASSERT_FALSE(token.UserPin().empty());
    // Two certificates of one name (the certificate choice), one of them a signer.
    static const bool identities = [&token] {
      token.AddIdentity("D1", "Reader One", {kReaderName, "D1D101"});
      token.AddIdentity("D2", "Reader Two", {kReaderName, "D2D202"});
      return true;
    }();
    ASSERT_TRUE(identities);
    std::ofstream(resources / "KestoXHRService.json")
        << json{{"modules", {{"eToken", kx::test::FaultModulePath()}}}}.dump();
    FILE* bus = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    // The module's settings that tests change while the agent runs (files it reads at each call),
    // named in this process's environment before the agent starts and inherits it.
    fault.emplace();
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
    setenv(kx::test::kFaultSignDelayVar, "150", 1);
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
  std::optional<kx::test::FaultSession> fault;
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

// What the token says about its PIN is read before the PIN field; a PIN-pad reader's notice is read
// with the page first and what to do, and has no field.
TEST_F(ScreenReaderOnXvfb, PinWarningAndPinPadNoticeAreRead) {
  ASSERT_EQ(Send(R"({"action":"LoadLib","data":{"model":"eToken"}})").get(), "0");
  fault->SetTokenFlags("0x20000");  // the final try
  auto answer = Send(R"({"action":"CheckPassword","data":{}})");
  std::string window = X("timeout 10 xdotool search --sync --onlyvisible --name '^Token PIN$' | head -1");
  ASSERT_FALSE(window.empty()) << "no dialog";
  auto lines = Read("Token PIN");
  std::string all = Joined(lines);
  const auto at = [&](const std::string& role, const std::string& name) {
    return std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.role == role && l.name == name; });
  };
  const auto warning = at("label", "Wrong PIN: the next wrong PIN locks the token");
  const auto field = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.role == "password text"; });
  ASSERT_NE(warning, lines.end()) << all;
  ASSERT_NE(field, lines.end()) << all;
  EXPECT_LT(warning - lines.begin(), field - lines.begin()) << all;
  X("xdotool windowfocus --sync " + window);
  X("xdotool key Escape");
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "0x1");

  fault->SetTokenFlags("");
  fault->SetProtectedPath(kx::test::SharedSoftHsmToken().UserPin() + ",6000");
  answer = Send(R"({"action":"CheckPassword","data":{}})");
  window = X("timeout 10 xdotool search --sync --onlyvisible --name '^PIN pad$' | head -1");
  ASSERT_FALSE(window.empty()) << "no notice";
  lines = Read("PIN pad");
  all = Joined(lines);
  ASSERT_FALSE(lines.empty()) << all;
  EXPECT_EQ(lines[0].role, "dialog") << all;
  EXPECT_EQ(lines[0].description, "Requested by http://localhost:80 (not secure)") << all;
  const auto host = at("label", "Requested by http://localhost:80 (not secure)");
  const auto says = at("label", "Enter your PIN on the reader's keypad");
  ASSERT_NE(host, lines.end()) << all;
  ASSERT_NE(says, lines.end()) << all;
  EXPECT_LT(host - lines.begin(), says - lines.begin()) << all;
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const auto& l) { return l.role == "password text"; })) << all;
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "0");
  fault->SetProtectedPath("");
}

// The keypad's code is read symbol by symbol, each pad key by its label, the code field by name.
// What the PIN is asked for (here a server's digest) is read before the PIN field.
TEST_F(ScreenReaderOnXvfb, ThePurposeOfThePinIsReadBeforeItsField) {
  ASSERT_EQ(Send(R"({"action":"LoadLib","data":{"model":"eToken"}})").get(), "0");
  const std::string digest = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  auto answer =
      Send(json{{"action", "SignDigest"}, {"serialNo", "D1D101"}, {"data", {{"digest", digest}, {"hash", "SHA-256"}}}}
               .dump());
  const std::string window = X("timeout 10 xdotool search --sync --onlyvisible --name '^Token PIN$' | head -1");
  ASSERT_FALSE(window.empty()) << "no dialog";
  const auto lines = Read("Token PIN");
  const std::string all = Joined(lines);
  const auto purpose = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
    return l.role == "label" && l.name == "Sign the SHA-256 digest 01234567\u202689ABCDEF";
  });
  const auto field = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.role == "password text"; });
  ASSERT_NE(purpose, lines.end()) << all;
  ASSERT_NE(field, lines.end()) << all;
  EXPECT_LT(purpose - lines.begin(), field - lines.begin()) << all;
  X("xdotool windowfocus --sync " + window);
  X("xdotool key Escape");
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "0x1");
}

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

// The change-PIN dialog: the host line first (and as the dialog's description), then its three
// fields, each named by what goes in it and labelled by its label, in the order they are filled.
TEST_F(ScreenReaderOnXvfb, ChangePinDialogNamesItsThreeFieldsInOrder) {
  ASSERT_EQ(Send(R"({"action":"LoadLib","data":{"model":"eToken"}})").get(), "0");
  auto answer = Send(R"({"action":"SetPassword"})");
  const std::string window = X("timeout 10 xdotool search --sync --onlyvisible --name '^Change Token PIN$' | head -1");
  ASSERT_FALSE(window.empty()) << "no dialog";
  const auto lines = Read("Change Token PIN");
  const std::string all = Joined(lines);
  ASSERT_GE(lines.size(), 6u) << all;
  EXPECT_EQ(lines[0].role, "dialog") << all;
  EXPECT_EQ(lines[0].description, kHostLine) << all;
  EXPECT_EQ(IndexOf(lines, "label"), IndexOf(lines, "label", kHostLine)) << all;
  const std::pair<const char*, const char*> fields[] = {
      {"Current PIN", "Current PIN:"}, {"New PIN", "New PIN:"}, {"Repeat new PIN", "Repeat new PIN:"}};
  int previous = IndexOf(lines, "label", kHostLine);
  for (const auto& [name, label] : fields) {
    const int at = IndexOf(lines, "password text", name);
    ASSERT_GE(at, 0) << name << "\n" << all;
    EXPECT_GT(at, previous) << name << "\n" << all;
    EXPECT_EQ(lines[static_cast<std::size_t>(at)].labelledBy, label) << all;
    previous = at;
  }
  EXPECT_GT(IndexOf(lines, "push button", "OK"), previous) << all;
  EXPECT_GT(IndexOf(lines, "push button", "Cancel"), previous) << all;

  X("xdotool windowfocus --sync " + window);
  X("xdotool key Escape");
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "0x1");
}

// The certificate choice: the host line, the question, then the table by its name; its cells are
// read as text (a Chinese name in UTF-8, never escapes), and the buttons follow the table.
TEST_F(ScreenReaderOnXvfb, CertificateChoiceNamesItsTableAndReadsTheNames) {
  ASSERT_EQ(Send(R"({"action":"LoadLib","data":{"model":"eToken"}})").get(), "0");
  auto answer = Send(
      json{{"action", "selectCertificateByCN"}, {"data", {{"commonName", kReaderName}, {"multiCerts", true}}}}.dump());
  const std::string window =
      X("timeout 10 xdotool search --sync --onlyvisible --name '^Select Certificate$' | head -1");
  ASSERT_FALSE(window.empty()) << "no dialog";
  const auto lines = Read("Select Certificate");
  const std::string all = Joined(lines);
  ASSERT_GE(lines.size(), 5u) << all;
  EXPECT_EQ(lines[0].role, "dialog") << all;
  EXPECT_EQ(lines[0].description, kHostLine) << all;
  const int host = IndexOf(lines, "label", kHostLine);
  const int question = IndexOf(lines, "label", "Several certificates match. Choose the one to use.");
  const int table = IndexOf(lines, "table", "Matching certificates");
  EXPECT_EQ(IndexOf(lines, "label"), host) << all;
  ASSERT_GE(table, 0) << all;
  EXPECT_LT(host, question) << all;
  EXPECT_LT(question, table) << all;
  EXPECT_GT(IndexOf(lines, "push button", "OK"), table) << all;
  EXPECT_GT(IndexOf(lines, "push button", "Cancel"), table) << all;
  int named = 0;  // the cells of the name column, one per certificate
  for (const auto& line : lines) named += line.role == "table cell" && line.name == kReaderName;
  EXPECT_EQ(named, 2) << all;
  EXPECT_EQ(all.find("\\U"), std::string::npos) << all;

  X("xdotool windowfocus --sync " + window);
  X("xdotool key Escape");
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "0x1");
}

// The progress dialog of a batch: the host line first, the message, then the bar by its name with
// the progress told as its description.
TEST_F(ScreenReaderOnXvfb, ProgressDialogNamesItsBarAndTellsTheProgress) {
  ASSERT_EQ(Send(R"({"action":"LoadLib","data":{"model":"eToken"}})").get(), "0");
  std::vector<std::string> texts;
  for (int i = 1; i <= 40; ++i) texts.push_back("read text " + std::to_string(i));
  auto answer = Send(json{{"action", "Sign"}, {"data", texts}, {"serialNo", "D1D101"}, {"signingDialog", true}}.dump());
  const std::string login = X("timeout 10 xdotool search --sync --onlyvisible --name '^Token PIN$' | head -1");
  ASSERT_FALSE(login.empty()) << "no PIN dialog";
  X("xdotool windowfocus --sync " + login);
  X("xdotool type --delay 30 " + kx::test::SharedSoftHsmToken().UserPin());
  X("xdotool key Return");
  ASSERT_FALSE(X("timeout 10 xdotool search --sync --onlyvisible --name '^Signing$' | head -1").empty());
  const auto lines = Read("Signing");
  const std::string all = Joined(lines);
  ASSERT_GE(lines.size(), 4u) << all;
  EXPECT_EQ(lines[0].role, "dialog") << all;
  EXPECT_EQ(lines[0].description, kHostLine) << all;
  const int host = IndexOf(lines, "label", kHostLine);
  const int bar = IndexOf(lines, "progress bar", "Signing progress");
  EXPECT_EQ(IndexOf(lines, "label"), host) << all;
  ASSERT_GE(bar, 0) << all;
  EXPECT_LT(host, bar) << all;
  const std::string told = lines[static_cast<std::size_t>(bar)].description;
  EXPECT_EQ(told.rfind("Signed ", 0), 0u) << all;
  EXPECT_NE(told.find(" of 40"), std::string::npos) << all;
  // The message the bar tells is the label shown between the host line and the bar.
  const int message = IndexOf(lines, "label", told);
  EXPECT_GT(message, host) << all;
  EXPECT_LT(message, bar) << all;
  EXPECT_GT(IndexOf(lines, "push button", "Cancel"), bar) << all;
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "0");
}

}  // namespace
