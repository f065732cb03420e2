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

// A site whose keypads are cancelled three times within a minute is offered, in the fourth, to be
// refused; once refused it gets no window and is answered at once. A page that gave up its
// request while another window was open gets no window when its turn comes.
TEST_F(AgentOnXvfb, ASiteThatKeepsCancellingIsOfferedARefusalAndAPageThatHasGoneGetsNoWindow) {
  for (int i = 0; i < 3; ++i) {
    std::filesystem::remove(state);
    auto cancelled = Send(R"({"action":"ShowGR"})");
    const auto values = ReadState();
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.count("refuseSite"), 0u) << "offered after " << i << " cancels";
    ASSERT_FALSE(FocusKeypad("Security Keypad").empty());
    X("xdotool key Escape");
    ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(cancelled.get(), "0x1");
  }
  std::filesystem::remove(state);
  auto refused = Send(R"({"action":"ShowGR"})");
  auto values = ReadState();
  ASSERT_EQ(values.count("refuseSite"), 1u) << "the fourth keypad offers no refusal";
  Screenshot("agent-refuse-site-offered");
  Click(values["refuseSite"]);
  ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(refused.get(), "0x1");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Send(R"({"action":"ShowGR"})").get(), "0x1");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "answered at once";
  EXPECT_EQ(X("xdotool search --onlyvisible --name 'Security Keypad' | head -1"), "") << "no window for a refused site";

  // Another site (127.0.0.1): its first keypad is open while a second page sends and gives up.
  std::filesystem::remove(state);
  auto open = std::async(std::launch::async, [this] {
    return kx::test::Exchange(port, kx::test::PostRequest(R"({"action":"ShowGR"})", "http://127.0.0.1/"));
  });
  ASSERT_FALSE(ReadState().empty());
  {
    kx::test::HttpConnection givesUp(port);
    ASSERT_TRUE(givesUp.Send(kx::test::PostRequest(R"({"action":"ShowGR"})", "http://127.0.0.1/")));
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(FocusKeypad("Security Keypad").empty());
  std::filesystem::remove(state);
  X("xdotool key Escape");
  ASSERT_EQ(open.wait_for(10s), std::future_status::ready);
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(std::filesystem::exists(state)) << "a keypad opened for the page that had gone";
  EXPECT_EQ(X("xdotool search --onlyvisible --name 'Security Keypad' | head -1"), "");
  EXPECT_EQ(Send(R"({"action":"GetAPIVersion"})").get(), "0x1") << "localhost is still refused";
}

}  // namespace
