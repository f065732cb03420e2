// How the enrolment and card actions obtain their login: silently with the PIN of CheckPassword,
// through the PIN dialog when their family's condition holds, otherwise 0x101.
#include "EnrolmentFixture.h"

namespace kx::test {
namespace {

struct ActionRequest {
  const char* action;
  nlohmann::json data;  // null: sent without "data"
};

// One request of each action that logs in; none of them gets far enough to need more.
const ActionRequest kLoggingIn[] = {
    {"createPKCS10", {{"commonName", "Alice"}, {"keyLength", 1024}}},
    {"installCert", {{"certificate", "MIIB"}}},
    {"setCardSN", {{"serial_number", "EOI-1"}}},
    {"makeCard", {{"user_id", "A1"}, {"organization_id", "Org"}}},
    {"MakeRequestCertB64", nullptr},
    {"LoadCertB64", {{"certificate", "MIIB"}}},
};

class LoginStep : public Enrolment {
 protected:
  Answer SendRequest(const ActionRequest& request) {
    return request.data.is_null() ? SendAction(request.action) : Send(request.action, request.data);
  }
};

TEST_F(LoginStep, AfterSetPasswordEveryActionAnswersNotLoggedIn) {
  ASSERT_TRUE(LoadAndLogIn());
  ASSERT_EQ(Send("SetPassword", {{"old_password", Pin()}, {"new_password", Pin()}}).code(), "0");
  for (const ActionRequest& request : kLoggingIn) {
    SCOPED_TRACE(request.action);
    const Answer answer = SendRequest(request);
    EXPECT_EQ(answer.code(), "0x101");
    EXPECT_NE(answer.message().find("not logged in"), std::string::npos) << answer.message();
  }
  EXPECT_TRUE(host.shown.empty());
  EXPECT_TRUE(ListObjects().empty());
}

// A login that fails or is cancelled leaves nobody logged in: no PIN of the earlier login is used,
// no dialog opens, nothing on the token changes and its private objects are out of sight.
TEST_F(LoginStep, AfterAFailedOrCancelledLoginEveryActionAnswersNotLoggedIn) {
  const struct {
    const char* name;
    bool cancelDialog;  // else a wrong PIN in the request
    const char* code;
  } cases[] = {{"wrong PIN", false, "0xA0"}, {"dialog cancelled", true, "0x1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh token and service for each case
    ASSERT_TRUE(WriteKeyPair("other.prikey", "other.pubkey", "0C"));
    ASSERT_TRUE(LoadAndLogIn());
    ASSERT_EQ(Send("setCardSN", {{"serial_number", "CARD-0001"}}).code(), "0");
    if (c.cancelDialog) {
      host.Then(Cancel());
      ASSERT_EQ(SendAction("CheckPassword").code(), c.code);
    } else {
      ASSERT_EQ(Send("CheckPassword", {{"password", "000000"}}).code(), c.code);
    }
    host.shown.clear();
    for (const ActionRequest& request : kLoggingIn) {
      SCOPED_TRACE(request.action);
      const Answer answer = SendRequest(request);
      EXPECT_EQ(answer.code(), "0x101") << answer.message();
    }
    EXPECT_TRUE(host.shown.empty());
    const std::string stored("CARD-0001", 10);  // with its zero byte
    EXPECT_EQ(ReadObject("data", "EOICARDSN"), Bytes(stored.begin(), stored.end())) << "the serial number stays";
    CK_OBJECT_HANDLE keys[4] = {};
    CK_ULONG keyCount = 4;
    EXPECT_EQ(service->session.token().find_all_object_by_class(CKO_PRIVATE_KEY, keys, &keyCount), kObjectNotFound)
        << "the token is logged out";
    Drop();
  }
}

TEST_F(LoginStep, AWrongRecordedPinIsTheTokensAnswer) {
  ASSERT_TRUE(LoadAndLogIn());
  service->session.login(kx::Secret("000000"));
  const Answer answer = Send("setCardSN", {{"serial_number", "EOI-1"}});
  EXPECT_EQ(answer.code(), "0xA0");
  EXPECT_NE(answer.message().find("C_Login"), std::string::npos) << answer.message();
  EXPECT_TRUE(host.shown.empty());
}

TEST_F(LoginStep, CardActionsAskThroughTheDialogAfterADialogLogin) {
  ASSERT_EQ(LoadETokenModule().code(), "0");
  host.Then(TypePin(Pin()));
  ASSERT_EQ(SendAction("CheckPassword").code(), "0");
  ASSERT_TRUE(service->session.windowLogin());
  // SetPassword forgets the PIN but not where the login came from.
  ASSERT_EQ(Send("SetPassword", {{"old_password", Pin()}, {"new_password", Pin()}}).code(), "0");

  host.shown.clear();
  host.Then(TypePin(Pin()));
  EXPECT_EQ(Send("setCardSN", {{"serial_number", "EOI-7"}}).body,
            (nlohmann::json{{"action", "setCardSN"}, {"error_code", "0"}}));
  EXPECT_EQ(host.shown, std::vector<std::string>{"LoginTokenWindow"});
  EXPECT_EQ(SendAction("getCardSN").body["result"], "EOI-7");
  EXPECT_EQ(host.shown.size(), 1u) << "the PIN typed is kept for the next action";

  // Cancelling the dialog ends the action with 0x1 and no message.
  ASSERT_EQ(Send("SetPassword", {{"old_password", Pin()}, {"new_password", Pin()}}).code(), "0");
  host.Then(Cancel());
  EXPECT_EQ(Send("makeCard", {{"user_id", "A1"}, {"organization_id", "Org"}}).body,
            (nlohmann::json{{"action", "makeCard"}, {"error_code", "0x1"}}));
  EXPECT_EQ(host.pendingSteps(), 0u);
}

TEST_F(LoginStep, EnrolmentActionsAskThroughTheDialogWhenLoggedInWithoutAPin) {
  ASSERT_TRUE(LoadAndLogIn());
  service->session.logout();
  service->session.setLoggedIn(true);  // a login recorded without its PIN
  host.Then(TypePin(Pin()));
  const Answer answer = Send("createPKCS10", {{"commonName", "Grace"}, {"keyLength", 1024}});
  EXPECT_EQ(answer.code(), "0") << answer.message();
  EXPECT_TRUE(answer.body["result"].is_string());
  EXPECT_EQ(host.shown, std::vector<std::string>{"LoginTokenWindow"});
  EXPECT_EQ(answer.body["action"], "createPKCS10") << "the action's own envelope, not the dialog's";
}

}  // namespace
}  // namespace kx::test
