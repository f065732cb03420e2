// CheckPassword: the PIN from the request or typed into the PIN dialog, and the login state it
// leaves in the token session.
#include "LibraryActionsFixture.h"

namespace kx::test {
namespace {

TEST_F(LibraryActions, CheckPasswordBeforeLoadLibAnswers0x500WithoutMessage) {
  const Answer answer = Send("CheckPassword", {{"password", Pin()}});
  EXPECT_EQ(answer.body, (nlohmann::json{{"action", "CheckPassword"}, {"error_code", "0x500"}}));
  EXPECT_TRUE(host.shown.empty());
}

TEST_F(LibraryActions, CheckPasswordWithThePinOfTheRequest) {
  ASSERT_EQ(LoadETokenModule().code(), "0");

  Answer answer = Send("CheckPassword", {{"password", "999999"}});
  EXPECT_EQ(answer.code(), "0xA0");  // SoftHSM's CKR_PIN_INCORRECT
  EXPECT_EQ(answer.message(), "[login_token] C_Login error:0xA0");
  EXPECT_FALSE(service->session.loggedIn());

  answer = Send("CheckPassword", {{"password", Pin()}});
  EXPECT_EQ(answer.body, (nlohmann::json{{"action", "CheckPassword"}, {"error_code", "0"}}));
  EXPECT_TRUE(service->session.loggedIn());
  EXPECT_FALSE(service->session.windowLogin());
  EXPECT_EQ(service->session.loginPin().text(), Pin());

  // Logging in again while logged in is fine.
  EXPECT_EQ(Send("CheckPassword", {{"password", Pin()}}).code(), "0");
  EXPECT_TRUE(service->session.loggedIn());
  EXPECT_TRUE(host.shown.empty()) << "never a dialog when the request has the PIN";
}

TEST_F(LibraryActions, CheckPasswordRefusesAPinThatIsNotText) {
  ASSERT_EQ(LoadETokenModule().code(), "0");
  for (const nlohmann::json& data : {nlohmann::json{{"password", 123456}}, nlohmann::json("123456")}) {
    SCOPED_TRACE(data.dump());
    EXPECT_EQ(Send("CheckPassword", data).status, 400);
    EXPECT_FALSE(service->session.loggedIn());
  }
  EXPECT_TRUE(host.shown.empty());
}

TEST_F(LibraryActions, CheckPasswordThroughTheDialog) {
  ASSERT_EQ(LoadETokenModule().code(), "0");
  const struct {
    const char* name;
    nlohmann::json request;
    std::vector<ScriptedDialogHost::Step> steps;
    const char* code;
    std::vector<std::string> shown;
    std::vector<Alert> alerts;
  } cases[] = {
      {"no data, PIN typed", {{"action", "CheckPassword"}}, {TypePin(Pin())}, "0", {"LoginTokenWindow"}, {}},
      {"empty password, empty then wrong then right PIN",
       {{"action", "CheckPassword"}, {"data", {{"password", ""}}}},
       {TypePin(""), TypePin("000000"), TypePin(Pin())},
       "0",
       {"LoginTokenWindow", "LoginTokenWindow", "LoginTokenWindow"},
       {Alert::EnterPinEmpty, Alert::PasswordIncorrect}},
      {"common name shown",
       {{"action", "CheckPassword"}, {"data", {{"commonName", "Alice"}}}},
       {[](TokenWindowController& c) {
         EXPECT_EQ(dynamic_cast<CLoginTokenWindowController&>(c).txtCommonName, "Alice");
         TypePin(Pin())(c);
       }},
       "0",
       {"CLoginTokenWindow"},
       {}},
      {"cancelled after a wrong PIN",
       {{"action", "CheckPassword"}},
       {TypePin("000000"), Cancel()},
       "0x1",
       {"LoginTokenWindow", "LoginTokenWindow"},
       {Alert::PasswordIncorrect}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.shown.clear();
    host.alerts.clear();
    for (const auto& step : c.steps) host.Then(step);
    const Answer answer = Send(c.request);
    EXPECT_EQ(answer.body, (nlohmann::json{{"action", "CheckPassword"}, {"error_code", c.code}}));
    EXPECT_EQ(host.shown, c.shown);
    EXPECT_EQ(host.alerts, c.alerts);
    EXPECT_EQ(host.pendingSteps(), 0u);
    const bool ok = std::string(c.code) == "0";
    EXPECT_EQ(service->session.loggedIn(), ok);
    // A cancelled dialog leaves no login behind, not even one "made through the dialog".
    EXPECT_EQ(service->session.windowLogin(), ok);
    EXPECT_EQ(service->session.loginPin().text(), ok ? Pin() : std::string());
  }
}

TEST_F(LibraryActions, CheckPasswordWithoutADisplayIsCancelled) {
  ASSERT_EQ(LoadETokenModule().code(), "0");
  service->actions.SetDialogs(nullptr);
  EXPECT_EQ(SendAction("CheckPassword").code(), "0x1");
  EXPECT_FALSE(service->session.loggedIn());
}

// Token answers SoftHSM never gives, through the fault module.
TEST_F(LibraryActions, CheckPasswordLockedAndAlreadyLoggedInTokens) {
  FaultSession fault;
  UseModule(FaultModulePath());
  ASSERT_EQ(LoadETokenModule().code(), "0");
  service->session.login(kx::Secret("earlier"));

  fault.SetRules("C_Login=0x100");
  EXPECT_EQ(Send("CheckPassword", {{"password", Pin()}}).code(), "0");
  EXPECT_FALSE(service->session.loggedIn()) << "the recorded login is not renewed";
  EXPECT_EQ(service->session.loginPin().text(), "earlier");

  fault.SetRules("C_Login=0xA4");
  Answer answer = Send("CheckPassword", {{"password", Pin()}});
  EXPECT_EQ(answer.code(), "0xA4");
  EXPECT_FALSE(answer.message().empty()) << "the wrapper's text when the PIN came with the request";
  EXPECT_TRUE(host.alerts.empty());

  host.Then(TypePin(Pin()));
  answer = SendAction("CheckPassword");
  EXPECT_EQ(answer.body, (nlohmann::json{{"action", "CheckPassword"}, {"error_code", "0xA4"}}));
  EXPECT_EQ(host.alerts, std::vector<Alert>{Alert::TokenLocked});
}

}  // namespace
}  // namespace kx::test
