// The agent as a tray application on a real (virtual) X display: a page's ShowGR request opens
// the keypad, the user's part is played with xdotool, and the page gets its answer. Screenshots
// of what the user saw are kept in tests/app/screenshots of the build tree.
#include "tests/app/AgentOnXvfb.h"

namespace {

using kx::test::AgentOnXvfb;
using namespace std::chrono_literals;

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
