// Signing in the tray agent on a private Xvfb display, asked by a real HTTP client: the PIN typed
// into the login dialog, the keypad with its captcha, PIN and moving confirm key, and the progress
// dialog of a batch. The token is SoftHSM behind the fault module, whose slow signatures leave
// time to look at the progress dialog. Screenshots: agent-sign-login-common-name,
// agent-sign-keypad, agent-sign-progress (tests/app/screenshots in the build tree).
#include "tests/app/AgentOnXvfb.h"
#include "tests/support/FaultModule.h"

namespace {

using namespace std::chrono_literals;
using kx::test::AgentOnXvfb;
using kx::test::Bytes;
using nlohmann::json;

constexpr const char* kSignerName = "Xvfb Signer";

const kx::test::SoftHsmToken::Identity& Signer() {
  static const kx::test::SoftHsmToken::Identity identity =
      kx::test::SharedSoftHsmToken().AddIdentity("C3", "Xvfb Signer", {kSignerName, "3C3C03"});
  return identity;
}

class SignOnXvfb : public AgentOnXvfb {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(Signer().certificate.empty()); }

  void PrepareResources(const std::filesystem::path& resources) override {
    std::ofstream(resources / "KestoXHRService.json") << json{
        {"key_passphrase", "m7kq4vzt"},
        {"allowed_referer_hosts", {"127.0.0.1", "localhost"}},
        {"modules",
         {{"eToken", kx::test::FaultModulePath()}}}}.dump();
  }
  void ChildEnvironment() override { setenv(kx::test::kFaultSignDelayVar, "150", 1); }

  // The whole envelope of a request, once it is answered.
  std::future<json> Request(const json& request) {
    return std::async(std::launch::async, [this, body = request.dump()] {
      const auto r = kx::test::Exchange(port, kx::test::PostRequest(body), {}, kx::test::kPersonTimeoutSeconds);
      if (!r || r->status != 200) return json("no answer");
      return json::parse(r->body, nullptr, false);
    });
  }

  json Load() { return Request({{"action", "LoadLib"}, {"data", {{"model", "eToken"}}}}).get(); }

  // Types `text` into the window titled `title` once it shows.
  std::string WaitForWindow(const std::string& title) {
    const std::string window = X("timeout 10 xdotool search --sync --onlyvisible --name '" + title + "' | head -1");
    if (!window.empty()) X("xdotool windowfocus --sync " + window);
    return window;
  }

  static bool Verifies(const json& hex, const std::string& text) {
    if (!hex.is_string() || hex.get<std::string>().size() != 512) return false;
    Bytes signature;
    const std::string digits = hex.get<std::string>();
    for (std::size_t i = 0; i < digits.size(); i += 2) {
      signature.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return kx::test::VerifySha256RsaPkcs1(Signer().key.publicKeyDer, Bytes(text.begin(), text.end()), signature);
  }
};

TEST_F(SignOnXvfb, PinTypedIntoTheLoginDialogSigns) {
  ASSERT_EQ(Load().value("error_code", ""), "0");
  auto answer = Request({{"action", "Sign"}, {"data", {"signed in a window"}}, {"commonName", kSignerName}});
  ASSERT_FALSE(WaitForWindow("Token PIN").empty());
  X("xdotool type --delay 30 " + kx::test::SharedSoftHsmToken().UserPin());
  Screenshot("agent-sign-login-common-name");
  X("xdotool key Return");
  ASSERT_EQ(answer.wait_for(15s), std::future_status::ready);
  const json envelope = answer.get();
  ASSERT_EQ(envelope.value("error_code", ""), "0") << envelope.dump();
  ASSERT_EQ(envelope.at("result").size(), 1u);
  EXPECT_TRUE(Verifies(envelope["result"][0], "signed in a window"));
}

TEST_F(SignOnXvfb, KeypadWithCaptchaPinAndTheMovingKeySigns) {
  ASSERT_EQ(Load().value("error_code", ""), "0");
  std::filesystem::remove(state);
  auto answer = Request({{"action", "Sign"}, {"data", {"keypad text"}}, {"serialNo", "3C3C03"}, {"enableGRD", true}});
  auto values = ReadState();
  ASSERT_EQ(values["captcha"].size(), 6u);
  ASSERT_FALSE(WaitForWindow("Security Keypad and PIN").empty());
  X("xdotool type --delay 30 " + values["captcha"]);
  X("xdotool key Tab");
  X("xdotool type --delay 30 " + kx::test::SharedSoftHsmToken().UserPin());
  Screenshot("agent-sign-keypad");
  std::string confirm;
  for (int k = 0; k < 10; ++k) {
    const std::string key = values["key" + std::to_string(k)];
    if (!key.empty() && key.back() == '1') confirm = key;
  }
  ASSERT_FALSE(confirm.empty());
  Click(confirm);
  ASSERT_EQ(answer.wait_for(15s), std::future_status::ready);
  const json envelope = answer.get();
  ASSERT_EQ(envelope.value("error_code", ""), "0") << envelope.dump();
  EXPECT_TRUE(Verifies(envelope["result"][0], "keypad text"));
}

TEST_F(SignOnXvfb, ProgressDialogAccompaniesABatch) {
  ASSERT_EQ(Load().value("error_code", ""), "0");
  // The PIN once, kept for the batch.
  auto first = Request({{"action", "Sign"}, {"data", {"first"}}, {"commonName", kSignerName}, {"PWDCache", true}});
  ASSERT_FALSE(WaitForWindow("Token PIN").empty());
  X("xdotool type --delay 30 " + kx::test::SharedSoftHsmToken().UserPin());
  X("xdotool key Return");
  ASSERT_EQ(first.wait_for(15s), std::future_status::ready);
  ASSERT_EQ(first.get().value("error_code", ""), "0");

  std::vector<std::string> texts;
  for (int i = 1; i <= 16; ++i) texts.push_back("batch text " + std::to_string(i));
  auto batch = Request(
      {{"action", "Sign"}, {"data", texts}, {"commonName", kSignerName}, {"PWDCache", true}, {"signingDialog", true}});
  ASSERT_FALSE(WaitForWindow("Signing").empty());
  std::this_thread::sleep_for(600ms);
  Screenshot("agent-sign-progress");
  EXPECT_EQ(batch.wait_for(0s), std::future_status::timeout) << "the page waits while the batch runs";
  ASSERT_EQ(batch.wait_for(20s), std::future_status::ready);
  const json envelope = batch.get();
  ASSERT_EQ(envelope.value("error_code", ""), "0") << envelope.dump();
  ASSERT_EQ(envelope.at("result").size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_TRUE(Verifies(envelope["result"][i], texts[i])) << i;
  // The dialog has gone with the answer.
  EXPECT_EQ(X("xdotool search --onlyvisible --name 'Signing' | head -1"), "");
}

// Every C_Sign of the module held for a minute: a token call that never returns.
class HungSignOnXvfb : public SignOnXvfb {
 protected:
  void ChildEnvironment() override { setenv(kx::test::kFaultSignDelayVar, "60000", 1); }
};

// The tray agent ends within 3 seconds of SIGTERM (the way the tray's Exit goes too: both end the
// event loop) while a Sign waits in the module.
TEST_F(HungSignOnXvfb, SigtermEndsTheTrayAgentWithinThreeSecondsWhileASignHangs) {
  ASSERT_EQ(Load().value("error_code", ""), "0");
  auto answer = Request({{"action", "Sign"}, {"data", {"never signed"}}, {"commonName", kSignerName}});
  ASSERT_FALSE(WaitForWindow("Token PIN").empty());
  X("xdotool type --delay 30 " + kx::test::SharedSoftHsmToken().UserPin());
  X("xdotool key Return");
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(answer.wait_for(0s), std::future_status::timeout) << "the Sign is held in the module";
  const auto asked = std::chrono::steady_clock::now();
  const int status = StopAgent();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  EXPECT_LT(took, 3s) << took.count() << " ms";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
