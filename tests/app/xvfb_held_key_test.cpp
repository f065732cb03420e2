// A key that stays down must not answer the dialogs that follow. The tray agent on a private Xvfb
// display asks for the PIN twice (CheckPassword without a PIN, from a real HTTP client); the first
// dialog is answered with a key that is then left down in the X server, as when its release never
// arrives. The X server repeats a key that is down into whatever window has the focus; the second
// dialog must still wait for the person, who then types the PIN.
#include <cerrno>
#include <chrono>
#include <cstring>

#include "tests/app/AgentOnXvfb.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct HeldKeyCase {
  const char* name;
  // On the first dialog once it has the focus: the PIN typed first or not, xdotool arguments,
  // and the answer they give; then xdotool arguments on the second dialog.
  bool typePin;
  const char* onFirst;
  const char* firstAnswer;
  const char* onSecond;
};

const HeldKeyCase kHeldKeyCases[] = {
    // A press through XTEST whose release never comes: what "xdotool key --window" leaves when it
    // presses through XTEST (the window has the focus) and its release, sent to the window that
    // went with the press, fails with BadWindow.
    {"EscapeHeldDown", false, "keydown Escape", "0x1", ""},
    {"EscapeReleasedInTheNextDialog", false, "keydown Escape", "0x1", "keyup Escape"},
    {"ReturnHeldDownAfterThePin", true, "keydown Return", "0", ""},
};

class HeldKeyOnXvfb : public kx::test::AgentOnXvfb, public ::testing::WithParamInterface<HeldKeyCase> {
 protected:
  // The token first: the agent inherits its SOFTHSM2_CONF.
  void PrepareResources(const std::filesystem::path& resources) override {
    ASSERT_FALSE(kx::test::SharedSoftHsmToken().UserPin().empty());
    std::ofstream(resources / "KestoXHRService.json")
        << json{{"modules", {{"eToken", kx::test::kSoftHsmModule}}}}.dump();
  }

  std::future<std::string> Post(const std::string& body) {
    return std::async(std::launch::async, [this, body] {
      const auto started = std::chrono::steady_clock::now();
      errno = 0;
      const auto r = kx::test::Exchange(port, kx::test::PostRequest(body), {}, kx::test::kPersonTimeoutSeconds);
      if (!r || r->status != 200) {
        // Why, for the log of a failed run: the status, or the error and how long it waited.
        const int error = errno;
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        return std::string("no answer (") + (r ? "status " + std::to_string(r->status) : std::strerror(error)) +
               " after " + std::to_string(waited.count()) + " ms)";
      }
      const json envelope = json::parse(r->body, nullptr, false);
      return envelope.is_object() ? envelope.value("error_code", std::string("no error_code")) : r->body;
    });
  }

  std::string WaitForPinDialog() {
    return X("timeout 10 xdotool search --sync --onlyvisible --name 'Token PIN' | head -1");
  }
};

TEST_P(HeldKeyOnXvfb, TheNextDialogWaitsForThePerson) {
  const HeldKeyCase& c = GetParam();
  ASSERT_EQ(Post(R"({"action":"LoadLib","data":{"model":"eToken"}})").get(), "0");

  auto first = Post(R"({"action":"CheckPassword","data":{}})");
  const std::string firstWindow = WaitForPinDialog();
  ASSERT_FALSE(firstWindow.empty()) << "no PIN dialog";
  X("xdotool windowfocus --sync " + firstWindow);
  if (c.typePin) X("xdotool type --delay 30 " + kx::test::SharedSoftHsmToken().UserPin());
  X(std::string("xdotool ") + c.onFirst);
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get(), c.firstAnswer);

  auto second = Post(R"({"action":"CheckPassword","data":{}})");
  const std::string secondWindow = WaitForPinDialog();
  ASSERT_FALSE(secondWindow.empty()) << "the second PIN dialog did not show";
  X("xdotool windowfocus --sync " + secondWindow);
  // The X server repeats a key held down about every 40 ms after 660 ms.
  EXPECT_EQ(second.wait_for(2s), std::future_status::timeout) << "the second dialog answered by itself";
  if (*c.onSecond != '\0') X(std::string("xdotool ") + c.onSecond);
  EXPECT_EQ(second.wait_for(1s), std::future_status::timeout) << "the second dialog answered by itself";
  EXPECT_EQ(WaitForPinDialog(), secondWindow) << "the second dialog is still shown";
  Screenshot(std::string("agent-held-key-") + c.name);

  // The person answers it: the held keys let go, the PIN typed.
  X("xdotool keyup Escape Return");
  X("xdotool windowfocus --sync " + secondWindow);
  X("xdotool type --delay 30 " + kx::test::SharedSoftHsmToken().UserPin());
  X("xdotool key Return");
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.get(), "0");
}

INSTANTIATE_TEST_SUITE_P(Keys, HeldKeyOnXvfb, ::testing::ValuesIn(kHeldKeyCases),
                         [](const ::testing::TestParamInfo<HeldKeyCase>& row) { return row.param.name; });

}  // namespace
