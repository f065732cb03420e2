// Sign on a real SoftHSM token: refused requests, signatures checked with OpenSSL, the choice of
// signer, the three ways of logging in and the PIN cache, the progress dialog (cancel, failures)
// and the remove-and-insert prompt, driven by scripted dialogs and the fault module.
#include <thread>

#include "SignActionsFixture.h"
#include "ui/KeypadDialogs.h"
#include "ui/ProgressDialogs.h"

namespace kx::test {
namespace {

using nlohmann::json;

// Nine malformed requests go to both actions, 18 in all. Each must be turned down with status 400
// before a login dialog opens, and the service must still sign a proper request afterwards.
TEST_F(SignActions, RequestsOfTheWrongShapeAreRefusedWithoutDialogOrSignature) {
  ASSERT_EQ(Load().code(), "0");
  const struct {
    const char* name;
    json data;
    json options;
  } cases[] = {
      {"empty data", json::array(), json::object()},
      {"data not an array", "text", json::object()},
      {"data an object", {{"0", "text"}}, json::object()},
      {"an item not a string", {"one", 2, "three"}, json::object()},
      {"a nested item", {"one", {"two"}}, json::object()},
      {"commonName a number", {"one"}, {{"commonName", 5}}},
      {"serialNo an array", {"one"}, {{"serialNo", {"5A5A01"}}}},
      {"a flag as an array", {"one"}, {{"PWDCache", json::array()}}},
      {"a flag as an object", {"one"}, {{"signingDialog", json::object()}}},
  };
  for (const char* action : {"Sign", "SignPKCS7"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(action) + ": " + c.name);
      json options = c.options;
      // A row that brings its own commonName keeps it, such as the number 5; the others get a
      // valid signer. The shape under test is then the one reason left for the refusal.
      options["commonName"] = options.value("commonName", json(Alice().commonName));
      // Asks for the keypad login, so a request that slipped through the shape check would reach a
      // dialog and show up in host.shown.
      options["enableGRD"] = true;
      const Answer answer = Send(action, c.data, options);
      EXPECT_EQ(answer.status, 400);
      EXPECT_FALSE(answer.hasResult());
    }
  }
  EXPECT_TRUE(host.shown.empty());
  // The agent goes on serving.
  host.Then(TypePin(Pin()));
  EXPECT_EQ(Send("Sign", {"after"}, {{"commonName", Alice().commonName}}).code(), "0");
}

// A batch of more texts than the setting allows (1,000 unless set) is refused 413 before any dialog
// or token call; a batch at the limit is signed.
TEST_F(SignActions, BatchesOverTheTextLimitAreRefusedBeforeTheTokenIsTouched) {
  ASSERT_EQ(Load().code(), "0");
  for (const char* action : {"Sign", "SignPKCS7"}) {
    SCOPED_TRACE(action);
    const Answer answer = Send(action, std::vector<std::string>(1001, "a"), {{"commonName", Alice().commonName}});
    EXPECT_EQ(answer.status, 413);
    EXPECT_FALSE(answer.hasResult());
  }
  EXPECT_TRUE(host.shown.empty());

  // MakeService builds its own settings and leaves maxSignTexts alone, so the service is put
  // together by hand here. With a limit of 2, three texts get 413 and two are signed.
  DeploymentSettings settings;
  settings.modules["eToken"] = kSoftHsmModule;
  settings.maxSignTexts = 2;
  // Needed before the assignment: make_unique would otherwise build the new service while the old
  // one still had its module loaded, and the old one would go without being finalized.
  Drop();
  service = std::make_unique<ActionHarness>(settings, &host);
  ASSERT_EQ(Load().code(), "0");
  for (const char* action : {"Sign", "SignPKCS7"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(Send(action, {"a", "b", "c"}, {{"commonName", Alice().commonName}}).status, 413);
    EXPECT_TRUE(host.shown.empty());
    host.Then(TypePin(Pin()));
    const Answer atLimit = Send(action, {"a", "b"}, {{"commonName", Alice().commonName}});
    EXPECT_EQ(atLimit.code(), "0") << atLimit.message();
    EXPECT_EQ(atLimit.result().size(), 2u);
    // The login of this round was recorded, so the list is emptied for the next action's check
    // that a refused batch shows nothing.
    host.shown.clear();
  }
}

// One login serves the whole batch. The first and third texts are equal and the second differs, so
// both the order of the answers and their dependence on the text can be checked.
TEST_F(SignActions, ThreeTextsGiveVerifiableSignaturesInOrder) {
  ASSERT_EQ(Load().code(), "0");
  host.Then(TypePin(Pin(), Alice().commonName));
  const std::vector<std::string> texts = {"first text", "第二段文字", "first text"};
  const Answer answer = Send("Sign", texts, {{"commonName", Alice().commonName}});
  ASSERT_EQ(answer.code(), "0") << answer.message();
  EXPECT_EQ(host.shown, std::vector<std::string>{"CLoginTokenWindow"});
  const std::vector<std::string> result = answer.result();
  ASSERT_EQ(result.size(), 3u);
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_TRUE(SignedBy(result[i], Alice(), texts[i])) << i;
  EXPECT_EQ(result[0], result[2]) << "PKCS#1 v1.5 is deterministic";
  EXPECT_NE(result[0], result[1]);
  EXPECT_FALSE(answer.body.contains("error_message"));
}

// A serialNo that is not empty picks the certificate and commonName is then not consulted: with
// Alice's serial and Wang's name, Alice signs. An empty serialNo counts as absent, so the name
// decides.
TEST_F(SignActions, SerialNumberDecidesBeforeTheCommonName) {
  ASSERT_EQ(Load().code(), "0");
  const struct {
    const char* name;
    json options;
    const Signer* expected;
  } cases[] = {
      {"both given", {{"serialNo", Alice().serial}, {"commonName", Wang().commonName}}, &Alice()},
      {"empty serial", {{"serialNo", ""}, {"commonName", Wang().commonName}}, &Wang()},
      {"Chinese common name", {{"commonName", Wang().commonName}}, &Wang()},
      {"serial alone", {{"serialNo", Wang().serial}}, &Wang()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The requests do not ask for the PIN cache, so each row needs its own login step.
    host.Then(TypePin(Pin()));
    const Answer answer = Send("Sign", {"signed text"}, c.options);
    ASSERT_EQ(answer.code(), "0") << answer.message();
    ASSERT_EQ(answer.result().size(), 1u);
    EXPECT_TRUE(SignedBy(answer.result()[0], *c.expected, "signed text"));
  }
}

// A name or serial that matches no certificate answers 0x501, while naming nobody gets as far as
// the token and returns the token's own code. The failures carry a message and no result.
TEST_F(SignActions, SignerFailuresAnswerTheirCodes) {
  ASSERT_EQ(Load().code(), "0");
  const struct {
    const char* name;
    json options;
    const char* code;
  } cases[] = {
      // No certificate named: the token is asked to sign with key handle 0, which SoftHSM
      // answers with CKR_OBJECT_HANDLE_INVALID.
      {"neither name", json::object(), "0x82"},
      {"unknown serial", {{"serialNo", "0F0F0F"}}, "0x501"},
      {"unknown name", {{"commonName", "Nobody Here"}}, "0x501"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.Then(TypePin(Pin()));
    const Answer answer = Send("Sign", {"text"}, c.options);
    EXPECT_EQ(answer.code(), c.code);
    EXPECT_FALSE(answer.message().empty());
    EXPECT_FALSE(answer.hasResult());
  }
}

// The empty text in second place ends the batch, and the signature already made for "one" is not
// handed out. SignPKCS7 differs here: it accepts an empty text and signs it.
TEST_F(SignActions, AnEmptyTextStopsTheBatch) {
  ASSERT_EQ(Load().code(), "0");
  host.Then(TypePin(Pin()));
  const Answer answer = Send("Sign", {"one", "", "three"}, {{"commonName", Alice().commonName}});
  EXPECT_EQ(answer.code(), "0x3005");
  EXPECT_FALSE(answer.body.contains("error_message")) << "no message for an empty text";
  EXPECT_FALSE(answer.hasResult());
}

// The number of windows shown tells where the PIN came from: it stays at 1 while the cache serves,
// then rises to 2 and 3 once the cache is gone.
TEST_F(SignActions, CachedPinSignsWithoutDialogUntilARequestDropsIt) {
  ASSERT_EQ(Load().code(), "0");
  const json cached = {{"commonName", Alice().commonName}, {"PWDCache", true}};
  host.Then(TypePin(Pin()));
  EXPECT_EQ(Send("Sign", {"a"}, cached).code(), "0");
  EXPECT_EQ(host.shown.size(), 1u);
  const Answer second = Send("Sign", {"b"}, cached);
  EXPECT_EQ(second.code(), "0");
  EXPECT_TRUE(SignedBy(second.result().at(0), Alice(), "b"));
  EXPECT_EQ(host.shown.size(), 1u) << "the cached PIN logs in";

  // Without "PWDCache" the cache is dropped: the dialog comes back (cancelled here).
  host.Then(Cancel());
  EXPECT_EQ(Send("Sign", {"c"}, {{"commonName", Alice().commonName}}).code(), "0x1");
  EXPECT_EQ(host.shown.size(), 2u);
  host.Then(Cancel());
  // This request asks for the cache again and still meets a dialog. So the request before it
  // emptied the cache and did not merely pass it by.
  EXPECT_EQ(Send("Sign", {"c"}, cached).code(), "0x1");
  EXPECT_EQ(host.shown.size(), 3u);
}

TEST_F(SignActions, RejectedCachedPinEmptiesTheCacheAndCloseEndsIt) {
  ASSERT_EQ(Load().code(), "0");
  const json cached = {{"commonName", Alice().commonName}, {"PWDCache", "yes"}};
  service->session.cachePin(kx::Secret("000000"));  // a PIN changed elsewhere since it was cached
  const Answer rejected = Send("Sign", {"a"}, cached);
  EXPECT_EQ(rejected.code(), "0xA0");
  EXPECT_FALSE(rejected.message().empty());
  EXPECT_TRUE(host.shown.empty());
  EXPECT_TRUE(service->session.cachedPin().empty());

  host.Then(TypePin(Pin()));
  EXPECT_EQ(Send("Sign", {"a"}, cached).code(), "0");
  EXPECT_EQ(Send("Sign", {"a"}, cached).code(), "0");
  EXPECT_EQ(host.shown.size(), 1u);

  EXPECT_EQ(SendRaw(R"({"action":"Close"})").code(), "0");
  ASSERT_EQ(Load().code(), "0");
  host.Then(TypePin(Pin()));
  EXPECT_EQ(Send("Sign", {"a"}, cached).code(), "0");
  EXPECT_EQ(host.shown.size(), 2u) << "Close ended the cache";
}

TEST_F(SignActions, KeypadLogsInThroughItsCallbackAndMayCacheThePin) {
  ASSERT_EQ(Load().code(), "0");
  const json keypad = {{"serialNo", Alice().serial}, {"enableGRD", 1}, {"PWDCache", true}};
  // A wrong PIN keeps the keypad open with its notice; the user then cancels.
  host.Then([](TokenWindowController& controller) {
    Keypad("999999")(controller);
    EXPECT_NE(controller.windowEvent(), WindowEventOK);
    controller.onClickedCancel();
  });
  const Answer cancelled = Send("Sign", {"text"}, keypad);
  EXPECT_EQ(cancelled.code(), "0x1");
  EXPECT_EQ(host.notices, std::vector<std::string>{"ERROR_MSG_PIN_INCORRECT"});
  EXPECT_TRUE(service->session.cachedPin().empty());

  host.Then(Keypad(Pin()));
  const Answer signedAnswer = Send("Sign", {"text"}, keypad);
  ASSERT_EQ(signedAnswer.code(), "0");
  EXPECT_TRUE(SignedBy(signedAnswer.result().at(0), Alice(), "text"));
  EXPECT_EQ(host.shown, (std::vector<std::string>{"ShowExGrdWindow", "ShowExGrdWindow"}));
  EXPECT_EQ(Send("Sign", {"again"}, keypad).code(), "0");
  EXPECT_EQ(host.shown.size(), 2u) << "the PIN typed into the keypad was cached";
}

// LoadLib has not been sent, so there is no module to log in to. Both actions answer 0x500 before
// asking the user for a PIN that could not be used.
TEST_F(SignActions, WithoutModuleTheLoginFailsWithoutDialog) {
  for (const char* action : {"Sign", "SignPKCS7"}) {
    SCOPED_TRACE(action);
    const Answer answer = Send(action, {"text"}, {{"commonName", Alice().commonName}});
    EXPECT_EQ(answer.code(), "0x500");
    EXPECT_FALSE(answer.hasResult());
  }
  EXPECT_TRUE(host.shown.empty());
}

// ---- the progress dialog ------------------------------------------------------------------------

class SignWithFaults : public SignActions {
 protected:
  // Replaces the base set-up: the fault module is loaded under the usual model name, so the
  // requests stay the same. `fault` is a member and therefore exists before the module is loaded
  // here and until after TearDown has finalized it.
  void SetUp() override {
    MakeService({{"eToken", FaultModulePath()}});
    ASSERT_EQ(Load().code(), "0");
  }
  std::size_t SignCalls() const {
    std::size_t n = 0;
    // The whole name is compared, so C_SignInit is not counted. The count starts at the last
    // ClearCalls.
    for (const auto& name : fault.CallNames()) n += name == "C_Sign";
    return n;
  }
  FaultSession fault;
};

// Two steps are queued because two windows open in turn, the login and then the progress dialog.
// The second step clicks nothing: the signing task itself must close the dialog with OK once all
// four texts are done.
TEST_F(SignWithFaults, ProgressDialogCountsTheBatchAndAnswersIt) {
  const json options = {{"commonName", Alice().commonName}, {"PWDCache", true}, {"signingDialog", true}};
  host.Then(TypePin(Pin()));
  int total = 0;
  host.Then([&total](TokenWindowController& controller) {
    auto& progress = dynamic_cast<SignProgressWindowController&>(controller);
    // Copied into a local of the test, so the value can still be checked after the dialog and its
    // controller are gone.
    total = progress.SignTotalCount.load();
    EXPECT_TRUE(WaitUntil([&] { return progress.windowEvent() == WindowEventOK; })) << "the task ends the dialog";
    EXPECT_EQ(progress.SignFinishCount.load(), 4);
  });
  const std::vector<std::string> texts = {"1", "2", "3", "4"};
  const Answer answer = Send("Sign", texts, options);
  ASSERT_EQ(answer.code(), "0");
  EXPECT_EQ(total, 4);
  ASSERT_EQ(answer.result().size(), 4u);
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_TRUE(SignedBy(answer.result()[i], Alice(), texts[i]));
  EXPECT_EQ(host.shown, (std::vector<std::string>{"CLoginTokenWindow", "SignProgressWindow"}));
}

TEST_F(SignWithFaults, CancelMidBatchAnswersAtOnceAndTheNextRequestWaitsForTheTask) {
  const json options = {{"commonName", Alice().commonName}, {"PWDCache", true}, {"signingDialog", true}};
  host.Then(TypePin(Pin()));
  EXPECT_EQ(Send("Sign", {"warm"}, options).code(), "0");
  fault.SetSignDelay(1000);
  fault.ClearCalls();
  host.Then([](TokenWindowController& controller) {
    auto& progress = dynamic_cast<SignProgressWindowController&>(controller);
    ASSERT_TRUE(WaitUntil([&] { return progress.SignFinishCount.load() == 2; }));
    progress.onClickedCancel();
  });
  const Answer cancelled = Send("Sign", {"1", "2", "3", "4", "5"}, options);
  EXPECT_EQ(SignCalls(), 2u) << "answered while the third text is being signed";
  EXPECT_EQ(cancelled.code(), "0x1");
  EXPECT_FALSE(cancelled.hasResult());
  EXPECT_FALSE(cancelled.body.contains("error_message"));

  // The next request touches the token only after the third signature has ended.
  fault.SetSignDelay(0);
  const Answer next = Send("Sign", {"next"}, {{"commonName", Alice().commonName}, {"PWDCache", true}});
  EXPECT_EQ(next.code(), "0");
  const auto calls = fault.Calls();
  // The next request begins with its check of the session (the batch's task makes none).
  std::vector<std::size_t> signAt;
  std::size_t nextBegins = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].rfind("C_Sign ", 0) == 0) signAt.push_back(i);
    if (signAt.size() >= 2 && nextBegins == 0 && calls[i].rfind("C_GetSessionInfo", 0) == 0) nextBegins = i;
  }
  ASSERT_EQ(signAt.size(), 4u) << "texts 1-3 of the cancelled batch, then the next request's text";
  EXPECT_GT(nextBegins, signAt[2]) << "the next request reaches the token only after the third signature has ended";
}

// With the PIN cached, a token that still holds the site's login is not logged in again; a login
// that ended behind the agent's back (another program's logout, a token put back) is made again
// with the cached PIN.
TEST_F(SignWithFaults, ACachedPinLogsInOnlyWhenTheTokenNoLongerHoldsTheLogin) {
  const json options = {{"commonName", Alice().commonName}, {"PWDCache", true}};
  host.Then(TypePin(Pin()));
  ASSERT_EQ(Send("Sign", {"warm"}, options).code(), "0");
  const auto logins = [this] {
    const auto names = fault.CallNames();
    return std::count(names.begin(), names.end(), "C_Login");
  };
  fault.ClearCalls();
  Answer answer = Send("Sign", {"held"}, options);
  ASSERT_EQ(answer.code(), "0") << answer.message();
  EXPECT_TRUE(SignedBy(answer.result().at(0), Alice(), "held"));
  EXPECT_EQ(logins(), 0) << "the token was logged in again";

  // Another program of the process logs the token out (the login is the application's).
  OrbPKCS11Utility& token = service->session.token();
  ASSERT_EQ(token.functions().C_Logout(token.session_handle()), CKR_OK);
  fault.ClearCalls();
  answer = Send("Sign", {"again"}, options);
  ASSERT_EQ(answer.code(), "0") << answer.message();
  EXPECT_TRUE(SignedBy(answer.result().at(0), Alice(), "again"));
  EXPECT_EQ(logins(), 1);
  EXPECT_EQ(host.shown, std::vector<std::string>{"CLoginTokenWindow"}) << "the cached PIN was not used";
}

// The key found for one certificate is taken again for the same certificate only: signers in turn
// each sign with their own key, and a repeated signer's key is not searched for again.
TEST_F(SignWithFaults, EachSignerInTurnSignsWithItsOwnKey) {
  host.Then(TypePin(Pin()));
  const struct {
    const Signer* signer;
    bool searched;  // the private key is searched for (not the one the last request found)
  } turns[] = {{&Alice(), true}, {&Alice(), false}, {&Wang(), true}, {&Alice(), true}, {&Wang(), true}};
  for (const auto& turn : turns) {
    SCOPED_TRACE(turn.signer->commonName);
    fault.ClearCalls();
    const Answer answer = Send("Sign", {"turn"}, {{"serialNo", turn.signer->serial}, {"PWDCache", true}});
    ASSERT_EQ(answer.code(), "0") << answer.message();
    EXPECT_TRUE(SignedBy(answer.result().at(0), *turn.signer, "turn"));
    const auto names = fault.CallNames();
    // The certificate's search, and the key's when it is searched for.
    EXPECT_EQ(std::count(names.begin(), names.end(), "C_FindObjectsInit"), turn.searched ? 2 : 1);
  }
}

// A token that says its PIN is locked is asked no PIN, in the PIN dialog or on the keypad: 0xA4
// and the locked alert.
TEST_F(SignWithFaults, ALockedTokenIsAskedNoPin) {
  fault.SetTokenFlags("0x40000");
  for (const bool keypad : {false, true}) {
    SCOPED_TRACE(keypad ? "keypad" : "PIN dialog");
    host.alerts.clear();
    const std::size_t shown = host.shown.size();
    const Answer answer = Send("Sign", {"text"}, {{"commonName", Alice().commonName}, {"enableGRD", keypad}});
    EXPECT_EQ(answer.code(), "0xA4");
    EXPECT_EQ(host.shown.size(), shown) << "a dialog asked a PIN of a locked token";
    EXPECT_EQ(host.alerts, std::vector<Alert>{Alert::TokenLocked});
  }
}

// On a reader with its own PIN pad, Sign takes the PIN there — also when the page asks for the
// agent's keypad — and signs.
TEST_F(SignWithFaults, APinPadReaderSignsWithoutTheAgentsKeypad) {
  fault.SetProtectedPath(Pin() + ",100");
  for (const bool keypad : {false, true}) {
    SCOPED_TRACE(keypad ? "keypad asked" : "PIN dialog");
    host.shown.clear();
    const Answer answer = Send("Sign", {"pad"}, {{"commonName", Alice().commonName}, {"enableGRD", keypad}});
    ASSERT_EQ(answer.code(), "0") << answer.body.dump();
    EXPECT_TRUE(SignedBy(answer.result().at(0), Alice(), "pad"));
    EXPECT_EQ(host.shown, std::vector<std::string>{"PinPadWindow"});
  }
}

// The same failure is answered in two ways: with the progress dialog the signatures made so far
// come along with the code, without it the code and message come alone.
TEST_F(SignWithFaults, FailureMidBatchWithAndWithoutTheDialog) {
  const json cached = {{"commonName", Alice().commonName}, {"PWDCache", true}};
  host.Then(TypePin(Pin()));
  ASSERT_EQ(Send("Sign", {"warm"}, cached).code(), "0");
  const std::vector<std::string> texts = {"1", "2", "3", "4", "5"};

  // The token is pulled out during the third signature.
  fault.SetRules("C_Sign=0x32@3");
  json withDialog = cached;
  withDialog["signingDialog"] = true;
  const Answer shown = Send("Sign", texts, withDialog);
  EXPECT_EQ(shown.code(), "0x32");
  EXPECT_NE(shown.message().find("0x32"), std::string::npos) << shown.message();
  ASSERT_EQ(shown.result().size(), 2u) << "texts 1 and 2 next to the code";
  EXPECT_TRUE(SignedBy(shown.result()[1], Alice(), "2"));

  // A real token's sessions end with its removal; the fault module leaves SoftHSM's operation
  // open, so the module is loaded afresh, as a page does after such a failure. The new token
  // session asks for the PIN again (LoadLib ends the cache).
  ASSERT_EQ(Load().code(), "0");
  fault.SetRules("C_Sign=50@3");  // the same code, counted afresh
  fault.ClearCalls();
  host.Then(TypePin(Pin()));
  const Answer silent = Send("Sign", texts, cached);
  EXPECT_EQ(silent.code(), "0x32");
  EXPECT_FALSE(silent.message().empty());
  EXPECT_FALSE(silent.hasResult());
  // Two successes and the failing call make three; texts 4 and 5 never reach the token.
  EXPECT_EQ(SignCalls(), 3u) << "later texts are not tried";

  // The agent goes on: the next LoadLib finds the token again.
  fault.Clear();
  ASSERT_EQ(Load().code(), "0");
  host.Then(TypePin(Pin()));
  const Answer recovered = Send("Sign", {"again"}, {{"commonName", Alice().commonName}});
  EXPECT_EQ(recovered.code(), "0");
  EXPECT_TRUE(SignedBy(recovered.result().at(0), Alice(), "again"));
}

// ---- remove and insert the token ----------------------------------------------------------------

TEST_F(SignWithFaults, InterveneLeadsThroughEjectAndInsertToASignature) {
  const json cached = {{"commonName", Alice().commonName}, {"PWDCache", true}};
  host.Then(TypePin(Pin()));
  ASSERT_EQ(Send("Sign", {"before"}, cached).code(), "0");
  ASSERT_TRUE(service->session.replugRequested()) << "LoadLib found the token present";

  std::vector<int> events;
  host.Then([&events](TokenWindowController& controller) {
    auto& replug = dynamic_cast<ReplugTokenWindowController&>(controller);
    events.push_back(replug.tokenEvent.load());
    EXPECT_TRUE(replug.ivPlugoutVisible);
    EXPECT_TRUE(WaitUntil([&] { return replug.tokenEvent.load() == TokenEventRemoved; }));
    events.push_back(replug.tokenEvent.load());
    EXPECT_TRUE(WaitUntil([&] { return replug.tokenEvent.load() == TokenEventBack; }));
    events.push_back(replug.tokenEvent.load());
  });
  // Present at the first two slot-list reads, out for the next five, then back.
  fault.SetTokenAbsent("3-7");
  json intervene = cached;
  intervene["intervene"] = "true";
  const Answer answer = Send("Sign", {"after replug"}, intervene);
  ASSERT_EQ(answer.code(), "0") << answer.message();
  EXPECT_EQ(events, (std::vector<int>{TokenEventWaitRemove, TokenEventRemoved, TokenEventBack}));
  EXPECT_TRUE(SignedBy(answer.result().at(0), Alice(), "after replug"));
  EXPECT_EQ(host.shown.back(), "ReplugTokenWindow");
  EXPECT_TRUE(service->session.replugRequested()) << "asked again at the next intervene";
}

TEST_F(SignWithFaults, ReplugCancelAndTimeOut) {
  const json intervene = {{"commonName", Alice().commonName}, {"intervene", true}};
  host.Then(Cancel());
  const Answer cancelled = Send("Sign", {"text"}, intervene);
  EXPECT_EQ(cancelled.code(), "0x1");
  EXPECT_FALSE(cancelled.body.contains("error_message"));
  EXPECT_EQ(host.shown, std::vector<std::string>{"ReplugTokenWindow"});

  // Left in for 90 seconds, counted by the dialog's own timer on a fast clock: 900 ticks, the
  // first as the window loads.
  EventLoopHost loop;
  auto clock = std::make_shared<FastClock>();
  loop.clock = clock;
  service->actions.SetDialogs(&loop);
  const Answer timedOut = Send("SignPKCS7", {"text"}, intervene);
  EXPECT_EQ(timedOut.code(), "0x502");
  EXPECT_FALSE(timedOut.hasResult());
  EXPECT_EQ(loop.shown, std::vector<std::string>{"ReplugTokenWindow"});
  EXPECT_EQ(clock->elapsedMs.load(), 89900);
}

// A page reads the message of the step that failed, never a log line of an earlier one: a Sign
// cancelled in its PIN dialog carries none (as CheckPassword's cancel), and after Close the
// answers do not repeat Close's own lines.
TEST_F(SignActions, TheMessageIsThatOfTheStepThatFailed) {
  ASSERT_EQ(Load().code(), "0");
  host.Then(Cancel());
  const Answer cancelled = Send("Sign", {"text"}, {{"commonName", Alice().commonName}});
  EXPECT_EQ(cancelled.code(), "0x1");
  EXPECT_FALSE(cancelled.body.contains("error_message")) << cancelled.body.dump();

  ASSERT_EQ(service->SendAction("Close").code(), "0");
  for (const auto& [action, data] :
       {std::pair<std::string, nlohmann::json>{"selectCertificateBySerialNum", {{"serialNumber", Alice().serial}}},
        {"getCardSN", nullptr},
        {"GetCertSN", nullptr},
        {"getSID", nullptr},
        {"createPKCS10", {{"commonName", "After Close"}}},
        {"setCardSN", {{"serial_number", "SN-1"}}},
        {"makeCard", {{"user_id", "U1"}, {"organization_id", "Org"}}},
        {"MakeRequestCertB64", nullptr},
        {"selectCertificateByCN", {{"commonName", Alice().commonName}}},
        {"CheckPassword", {{"password", "123456"}}}}) {
    SCOPED_TRACE(action);
    const ActionAnswer answer = data.is_null() ? service->SendAction(action) : service->Send(action, data);
    EXPECT_EQ(answer.code(), "0x500");
    EXPECT_EQ(answer.message().find("finalize_token"), std::string::npos) << answer.message();
    EXPECT_EQ(answer.message().find("initialize_token"), std::string::npos) << answer.message();
  }
}

}  // namespace
}  // namespace kx::test
