// The agent as a tray application on a real (virtual) X display: a page's ShowGR request opens
// the keypad, the user's part is played with xdotool, and the page gets its answer. Screenshots
// of what the user saw are kept in tests/app/screenshots of the build tree.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/EndpointFixture.h"
#include "tests/support/SoftHsmToken.h"
#include "tests/support/HttpClient.h"
#include "tests/ui/XvfbServer.h"

using namespace std::chrono_literals;

namespace {

const std::filesystem::path kShots = KX_SCREENSHOT_DIR;

std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class AgentOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    ASSERT_TRUE(kx::test::WriteCertificateSet(dir.path(), "m7kq4vzt"));
    for (const char* sub : {"home", "config", "runtime"}) {
      std::filesystem::create_directories(dir.path() / sub);
      std::filesystem::permissions(dir.path() / sub, std::filesystem::perms::owner_all);
    }
    std::filesystem::create_directories(kShots);
    port = kx::test::FreePorts(1).front();
    state = dir.path() / "dialog-state.txt";
    mPid = fork();
    if (mPid == 0) {
      setenv("DISPLAY", xvfb.display().c_str(), 1);
      setenv("QT_QPA_PLATFORM", "xcb", 1);
      setenv("HOME", (dir.path() / "home").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (dir.path() / "runtime").c_str(), 1);
      setenv("KESTO_DIALOG_STATE_FILE", state.c_str(), 1);
      const std::string ports = std::to_string(port);
      execl(KX_AGENT_PATH, KX_AGENT_PATH, "--no-trust", "--resources", dir.path().c_str(), "--ports", ports.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      std::this_thread::sleep_for(50ms);
      const auto r = kx::test::Exchange(port, kx::test::PostRequest(R"({"action":"GetAPIVersion"})"));
      up = r && r->status == 200;
    }
    ASSERT_TRUE(up) << "the agent does not answer";
  }

  void TearDown() override {
    if (mPid > 0) {
      kill(mPid, SIGTERM);
      int status = 0;
      waitpid(mPid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }

  std::string X(const std::string& arguments) { return Shell("DISPLAY=" + xvfb.display() + " " + arguments + " 2>/dev/null"); }
  void Screenshot(const std::string& name) {
    X("/usr/bin/import -window root '" + (kShots / (name + ".png")).string() + "'");
    EXPECT_TRUE(std::filesystem::exists(kShots / (name + ".png"))) << name;
  }

  // The keypad state the dialog wrote: "captcha" and "keyN" -> "x,y,tag".
  std::map<std::string, std::string> ReadState() {
    std::map<std::string, std::string> values;
    for (int i = 0; i < 100; ++i) {
      std::ifstream in(state);
      std::string line;
      while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
      }
      if (values.count("captcha") && values.count("key9")) return values;
      std::this_thread::sleep_for(50ms);
    }
    return values;
  }

  std::future<std::string> Send(const std::string& body) {
    return std::async(std::launch::async, [this, body] {
      const auto r = kx::test::Exchange(port, kx::test::PostRequest(body));
      if (!r || r->status != 200) return std::string("no answer");
      const auto json = nlohmann::json::parse(r->body, nullptr, false);
      return json.is_object() && json.contains("error_code") ? json["error_code"].get<std::string>() : r->body;
    });
  }

  // Waits for the keypad window (title in the current language) and gives it keyboard focus.
  std::string FocusKeypad(const std::string& title) {
    const std::string window = X("timeout 10 xdotool search --sync --onlyvisible --name '" + title + "' | head -1");
    if (!window.empty()) X("xdotool windowfocus --sync " + window);
    return window;
  }

  void Click(const std::string& xyTag) {
    std::istringstream in(xyTag);
    std::string x, y;
    std::getline(in, x, ',');
    std::getline(in, y, ',');
    X("xdotool mousemove --sync " + x + " " + y + " click 1");
  }

  kx::test::XvfbServer xvfb;
  kx::test::TempDir dir;
  int port = 0;
  std::filesystem::path state;

 private:
  pid_t mPid = -1;
};

TEST_F(AgentOnXvfb, ShowGrConfirmedWithTheCaptchaAndTheMovingKeyThenCancelled) {
  std::filesystem::remove(state);
  auto answer = Send(R"({"action":"ShowGR"})");
  auto values = ReadState();
  ASSERT_EQ(values["captcha"].size(), 6u);
  ASSERT_FALSE(FocusKeypad("Security Keypad").empty());
  Screenshot("agent-showgr-keypad");

  // A digit key first: the notice; Return dismisses it.
  std::string digit, confirm;
  for (int k = 0; k < 10; ++k) {
    const std::string key = values["key" + std::to_string(k)];
    (key.back() == '1' ? confirm : digit) = key;
  }
  ASSERT_FALSE(confirm.empty());
  Click(digit);
  std::this_thread::sleep_for(500ms);
  Screenshot("agent-showgr-wrong-key-notice");
  X("xdotool key --delay 50 Return");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);  // the page still waits

  std::string lower = values["captcha"];
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  FocusKeypad("Security Keypad");
  X("xdotool type --delay 30 " + lower);
  Screenshot("agent-showgr-captcha-typed");
  Click(confirm);
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "0");

  // Cancelled with the Escape key: 0x1.
  std::filesystem::remove(state);
  auto cancelled = Send(R"({"action":"ShowGR"})");
  ASSERT_FALSE(ReadState().empty());
  ASSERT_FALSE(FocusKeypad("Security Keypad").empty());
  X("xdotool key Escape");
  ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(cancelled.get(), "0x1");

  // Launch at login was registered by the tray application.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "config" / "autostart" / "KestoXHRService.desktop"));
}

TEST_F(AgentOnXvfb, KeypadSpeaksTheLanguageSetByThePage) {
  EXPECT_EQ(Send(R"({"action":"SetLanguage","data":{"language":"zh-TW"}})").get(), "0");
  std::filesystem::remove(state);
  auto answer = Send(R"({"action":"ShowGR"})");
  ASSERT_FALSE(ReadState().empty());
  ASSERT_FALSE(FocusKeypad("安全鍵盤").empty());
  Screenshot("agent-showgr-zh-Hant");
  X("xdotool key Escape");
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "0x1");
}

}  // namespace
