// The PIN dialogs answered from the keyboard alone, on the tray agent under a private Xvfb display
// (a real HTTP client, a SoftHSM token, xdotool). A Cancel reached with Tab and pressed with Return
// cancels: the PIN typed never reaches the token (a wrong one would cost a PIN try).
#include "tests/app/AgentOnXvfb.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct KeyboardCase {
  const char* name;
  const char* request;
  const char* title;                // the dialog's window title
  std::vector<std::string> typing;  // xdotool commands, one by one, once the dialog has the focus
  const char* answer;
};

// A wrong PIN is typed: had it been sent, the token would refuse it (0xA0) and the dialog would
// show again after the alert, with no answer to the page.
const KeyboardCase kKeyboardCases[] = {
    {"LoginCancelledWithTabAndReturn",
     R"({"action":"CheckPassword","data":{}})",
     "Token PIN",
     {"type --delay 30 99999999", "key --delay 80 Tab Tab Return"},
     "0x1"},
    {"ChangePinCancelledWithTabAndReturn",
     R"({"action":"SetPassword"})",
     "Change Token PIN",
     {"type --delay 30 99999999", "key Tab", "type --delay 30 12345678", "key Tab", "type --delay 30 12345678",
      "key --delay 80 Tab Tab Return"},
     "0x1"},
    {"LoginCancelledWithTabAndKeypadEnter",
     R"({"action":"CheckPassword","data":{}})",
     "Token PIN",
     {"type --delay 30 99999999", "key --delay 80 Tab Tab KP_Enter"},
     "0x1"},
};

class KeyboardOnXvfb : public kx::test::AgentOnXvfb, public ::testing::WithParamInterface<KeyboardCase> {
 protected:
  // The token first: the agent inherits its SOFTHSM2_CONF.
  void PrepareResources(const std::filesystem::path& resources) override {
    ASSERT_FALSE(kx::test::SharedSoftHsmToken().UserPin().empty());
    std::ofstream(resources / "KestoXHRService.json")
        << json{{"modules", {{"eToken", kx::test::kSoftHsmModule}}}}.dump();
  }
};

TEST_P(KeyboardOnXvfb, CancelReachedWithTabSendsNoPin) {
  const KeyboardCase& c = GetParam();
  ASSERT_EQ(Send(R"({"action":"LoadLib","data":{"model":"eToken"}})").get(), "0");
  auto answer = Send(c.request);
  const std::string window =
      X(std::string("timeout 10 xdotool search --sync --onlyvisible --name '^") + c.title + "$' | head -1");
  ASSERT_FALSE(window.empty()) << "no dialog";
  X("xdotool windowfocus --sync " + window);
  for (const std::string& command : c.typing) X("xdotool " + command);
  const bool answered = answer.wait_for(10s) == std::future_status::ready;
  Screenshot(std::string("agent-keyboard-") + c.name);
  ASSERT_TRUE(answered) << "no answer: the PIN went to the token and the dialog shows again";
  EXPECT_EQ(answer.get(), c.answer);
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyboardOnXvfb, ::testing::ValuesIn(kKeyboardCases),
                         [](const ::testing::TestParamInfo<KeyboardCase>& row) { return row.param.name; });

}  // namespace
