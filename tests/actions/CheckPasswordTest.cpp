// CheckPassword: the PIN from the request or typed into the PIN dialog, and the login state it
// leaves in the token session.
#include "LibraryActionsFixture.h"

namespace kx::test {
namespace {

// Sends CheckPassword requests to a service with a loaded token module, while a scripted host
// plays the person at the PIN dialog. A test checks up to three things: the answer, the dialogs
// and alerts the host recorded, and the login fields left in the session. A PIN in the request is
// tried without a dialog, while a missing or empty one opens the dialog. Apart from the first
// test, each loads a module before it sends anything, since the action otherwise stops at 0x500.
TEST_F(LibraryActions, CheckPasswordBeforeLoadLibAnswers0x500WithoutMessage) {
  const Answer answer = Send("CheckPassword", {{"password", Pin()}});
  EXPECT_EQ(answer.body, (nlohmann::json{{"action", "CheckPassword"}, {"error_code", "0x500"}}));
  EXPECT_TRUE(host.shown.empty());
}

TEST_F(LibraryActions, CheckPasswordWithThePinOfTheRequest) {
  ASSERT_EQ(LoadETokenModule().code(), "0");

  Answer answer = Send("CheckPassword", {{"password", "999999"}});
  EXPECT_EQ(answer.code(), "0xA0");  // SoftHSM's CKR_PIN_INCORRECT
  // SoftHSM counts the wrong PIN and says so (CKF_USER_PIN_COUNT_LOW) until the right one.
  EXPECT_EQ(answer.message(), "[login_token] C_Login error:0xA0: Wrong PIN: few tries left");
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
       {Alert::EnterPinEmpty, Alert::PinCountLow}},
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
       {Alert::PinCountLow}},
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

// What the token says about its PIN (its information's flags, through the fault module): read
// before the dialog shows and after each wrong PIN. A locked token gets no dialog; few tries left
// and the final try show in the dialog and in the wrong-PIN alert, and in the page's message of a
// wrong PIN from the request. The real token counts nothing here: its PIN is never spent.
TEST_F(LibraryActions, CheckPasswordTellsWhatTheTokenSaysAboutItsPin) {
  FaultSession fault;
  UseModule(FaultModulePath());
  ASSERT_EQ(LoadETokenModule().code(), "0");
  const struct {
    const char* flags;
    const char* warningKey;  // shown in the dialog
    Alert alert;             // after a wrong PIN
    const char* words;       // in the request's message of a wrong PIN
  } cases[] = {
      {"0x10000", "ERROR_MSG_PIN_COUNT_LOW", Alert::PinCountLow, "Wrong PIN: few tries left"},
      {"0x20000", "ERROR_MSG_PIN_FINAL_TRY", Alert::PinFinalTry, "Wrong PIN: the next wrong PIN locks the token"},
      {"0x30000", "ERROR_MSG_PIN_FINAL_TRY", Alert::PinFinalTry, "Wrong PIN: the next wrong PIN locks the token"},
      {"0x80000", "", Alert::PasswordIncorrect, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    fault.SetTokenFlags(c.flags);
    fault.SetRules("C_Login=0xA0@1");
    std::string warningShown = "none";
    host.Then([&](TokenWindowController& window) {
      warningShown = dynamic_cast<LoginTokenWindowController&>(window).warningKey;
      TypePin("000000")(window);
    });
    host.Then(TypePin(Pin()));
    host.alerts.clear();
    EXPECT_EQ(SendAction("CheckPassword").code(), "0");
    EXPECT_EQ(warningShown, c.warningKey);
    EXPECT_EQ(host.alerts, std::vector<Alert>{c.alert});

    fault.SetRules("C_Login=0xA0");
    const Answer wrong = Send("CheckPassword", {{"password", "000000"}});
    EXPECT_EQ(wrong.code(), "0xA0");
    EXPECT_EQ(wrong.message(), std::string("[login_token] C_Login error:0xA0") + (*c.words ? ": " : "") + c.words);
    fault.SetRules("");
  }

  // Locked: no dialog, 0xA4 and its alert.
  fault.SetTokenFlags("0x40000");
  host.alerts.clear();
  const std::size_t shown = host.shown.size();
  EXPECT_EQ(SendAction("CheckPassword").body, (nlohmann::json{{"action", "CheckPassword"}, {"error_code", "0xA4"}}));
  EXPECT_EQ(host.shown.size(), shown) << "a dialog asked a PIN of a locked token";
  EXPECT_EQ(host.alerts, std::vector<Alert>{Alert::TokenLocked});
  // A wrong PIN that locks it: the alert says so and the answer is 0xA4.
  fault.SetTokenFlags("");
  fault.SetRules("C_Login=0xA0@1");
  host.alerts.clear();
  host.Then([&](TokenWindowController& window) {
    fault.SetTokenFlags("0x40000");  // the token locks at this wrong PIN
    return TypePin("000000")(window);
  });
  EXPECT_EQ(SendAction("CheckPassword").code(), "0xA4");
  EXPECT_EQ(host.alerts, std::vector<Alert>{Alert::TokenLocked});
}

// A reader with its own PIN pad (the fault module's protected path): the agent asks no PIN, logs
// in without one (the module's log shows the NULL PIN) beside the pad's notice, and a cancel on
// the reader answers 0x1. A PIN the page sends is still sent as given.
TEST_F(LibraryActions, APinPadReaderTakesThePinItself) {
  FaultSession fault;
  UseModule(FaultModulePath());
  ASSERT_EQ(LoadETokenModule().code(), "0");
  const struct {
    std::string pad;
    nlohmann::json request;
    const char* code;
    bool noticeShown;
    const char* login;  // the C_Login line of the module's log
  } cases[] = {
      {Pin() + ",200", {{"action", "CheckPassword"}}, "0", true, "C_Login user=1 pin=none -> 0x0"},
      {"cancel,200", {{"action", "CheckPassword"}}, "0x1", true, "C_Login user=1 pin=none -> 0x50"},
      {Pin() + ",200",
       {{"action", "CheckPassword"}, {"data", {{"password", Pin()}}}},
       "0",
       false,
       "C_Login user=1 -> 0x0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pad + " " + c.request.dump());
    fault.SetProtectedPath(c.pad);
    fault.ClearCalls();
    host.shown.clear();
    const Answer answer = Send(c.request);
    EXPECT_EQ(answer.code(), c.code);
    EXPECT_EQ(host.shown, c.noticeShown ? std::vector<std::string>{"PinPadWindow"} : std::vector<std::string>{});
    std::vector<std::string> logins;
    for (const std::string& line : fault.Calls())
      if (line.rfind("C_Login ", 0) == 0) logins.push_back(line);
    EXPECT_EQ(logins, std::vector<std::string>{c.login});
    EXPECT_EQ(service->session.loggedIn(), std::string(c.code) == "0");
    EXPECT_TRUE(service->session.loginPin().empty() || !c.noticeShown) << "no PIN passed through the agent";
  }
}

}  // namespace
}  // namespace kx::test
