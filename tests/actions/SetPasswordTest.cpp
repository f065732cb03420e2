// SetPassword: the PIN change from the request or through the change-PIN dialog with its checks.
#include "LibraryActionsFixture.h"

namespace kx::test {
namespace {

// Each test may leave the token with another PIN: the token is made again afterwards.
class SetPassword : public LibraryActions {
 protected:
  void TearDown() override {
    Drop();
    EXPECT_TRUE(SharedSoftHsmToken().Reset());
  }
  // Logs in (PIN from the request) and answers whether the token took `pin`.
  bool TokenAccepts(const std::string& pin) { return Send("CheckPassword", {{"password", pin}}).code() == "0"; }
};

TEST_F(SetPassword, BeforeLoadLibAnswers0x500) {
  EXPECT_EQ(Send("SetPassword", {{"old_password", Pin()}, {"new_password", "12345678"}}).body,
            (nlohmann::json{{"action", "SetPassword"}, {"error_code", "0x500"}}));
}

TEST_F(SetPassword, PinsOfTheRequestGoToTheTokenAsTheyAre) {
  ASSERT_EQ(LoadETokenModule().code(), "0");
  ASSERT_TRUE(TokenAccepts(Pin()));
  ASSERT_TRUE(service->session.loggedIn());

  Answer answer = Send("SetPassword", {{"old_password", "999999"}, {"new_password", "1234567"}});
  EXPECT_EQ(answer.code(), "0xA0");  // SoftHSM's CKR_PIN_INCORRECT
  EXPECT_EQ(answer.message(), "[change_token_pin] C_SetPIN error:0xA0");
  EXPECT_FALSE(service->session.loggedIn()) << "the recorded login ends whatever the outcome";
  EXPECT_TRUE(service->session.loginPin().empty());

  // Seven characters: too short for the dialog, but a request's PIN is not checked here.
  answer = Send("SetPassword", {{"old_password", Pin()}, {"new_password", "1234567"}});
  EXPECT_EQ(answer.body, (nlohmann::json{{"action", "SetPassword"}, {"error_code", "0"}}));
  EXPECT_FALSE(TokenAccepts(Pin()));
  EXPECT_TRUE(TokenAccepts("1234567"));
  EXPECT_TRUE(host.shown.empty());
}

TEST_F(SetPassword, RequestWithoutBothPinsIsRefused) {
  ASSERT_EQ(LoadETokenModule().code(), "0");
  const nlohmann::json cases[] = {
      {{"new_password", "12345678"}},
      {{"old_password", Pin()}},
      {{"old_password", ""}, {"new_password", "12345678"}},
      {{"old_password", Pin()}, {"new_password", ""}},
      {{"old_password", 123456}, {"new_password", "12345678"}},
      {{"old_password", Pin()}, {"new_password", 12345678}},
      nlohmann::json::array(),
  };
  for (const auto& data : cases) {
    SCOPED_TRACE(data.dump());
    EXPECT_EQ(Send("SetPassword", data).status, 400);
  }
  EXPECT_TRUE(TokenAccepts(Pin()));
  EXPECT_TRUE(host.shown.empty());
}

TEST_F(SetPassword, DialogChecksTheEntriesThenChangesThePin) {
  ASSERT_EQ(LoadETokenModule().code(), "0");
  std::vector<int> focus;
  const std::string newPin = "NewPin-2024";
  host.Then(TypeChange(Pin(), "", "", &focus))
      .Then(TypeChange(Pin(), "1234567", "1234567", &focus))
      .Then(TypeChange(Pin(), "12345678901234567", "12345678901234567", &focus))
      .Then(TypeChange("12345678", "12345678", "12345678", &focus))
      .Then(TypeChange(Pin(), newPin, newPin + "x", &focus))
      .Then(TypeChange("99999999", newPin, newPin, &focus))
      .Then(TypeChange(Pin(), newPin, newPin, &focus));
  const Answer answer = SendAction("SetPassword");
  EXPECT_EQ(answer.body, (nlohmann::json{{"action", "SetPassword"}, {"error_code", "0"}}));
  EXPECT_EQ(host.alerts,
            (std::vector<Alert>{Alert::EnterPinEmpty, Alert::PasswordLengthInvalid, Alert::PasswordLengthInvalid,
                                Alert::PasswordSame, Alert::PasswordNotMatch, Alert::PasswordIncorrect}));
  // Focus at each showing: first the old PIN, then the field the previous alert was about.
  EXPECT_EQ(focus, (std::vector<int>{0, 1, 1, 1, 1, 2, 0}));
  EXPECT_EQ(host.shown.size(), 7u);
  EXPECT_FALSE(service->session.loggedIn());
  EXPECT_TRUE(TokenAccepts(newPin));
}

TEST_F(SetPassword, DialogCancelledChangesNothing) {
  ASSERT_EQ(LoadETokenModule().code(), "0");
  host.Then(Cancel());
  EXPECT_EQ(SendAction("SetPassword").body, (nlohmann::json{{"action", "SetPassword"}, {"error_code", "0x1"}}));
  EXPECT_TRUE(TokenAccepts(Pin()));
}

}  // namespace
}  // namespace kx::test
