#pragma once
// The PIN entry dialogs (login, login showing a certificate's common name, change PIN) and the
// loops their callers run between showings: checking the entries, showing the error alert and
// showing the same controller again.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ErrorCodes.h"
#include "base/Secret.h"
#include "ui/DialogHost.h"
#include "ui/TokenWindowController.h"

class LoginTokenWindowController : public TokenWindowController {
 public:
  LoginTokenWindowController() : LoginTokenWindowController("LoginTokenWindow") {}

  // The PIN entry field's contents: the dialog's result. Kept between showings; wiped with the
  // controller.
  kx::Secret txtPassword;
  // The text key of what the token says about its PIN (few tries left, the final try), shown in
  // the dialog; empty when it says nothing.
  std::string warningKey;
  // What the PIN is asked for, when the request says more than "log in" (a sign-in to a site, a
  // digest to sign): a text key and the values of its placeholders, shown above the PIN field in
  // the current language. Empty key: nothing shown.
  std::string purposeKey;
  std::vector<std::string> purposeArguments;

 protected:
  explicit LoginTokenWindowController(std::string windowNibName) : TokenWindowController(std::move(windowNibName)) {}
};

class CLoginTokenWindowController : public LoginTokenWindowController {
 public:
  CLoginTokenWindowController() : LoginTokenWindowController("CLoginTokenWindow") {}

  // Replaces the class-wide common name slot (read when a window of this class loads).
  static void setCommonName(const std::string& commonName);
  static std::string commonName();

  void windowDidLoad() override;

  // The label showing the common name.
  std::string txtCommonName;
};

class ChangeTokenPINWindowController : public TokenWindowController {
 public:
  ChangeTokenPINWindowController() : TokenWindowController("ChangeTokenPINWindow") {}

  // Which field gets keyboard focus when the window becomes main: 0 old, 1 new, 2 repeated;
  // any other value the old PIN.
  std::int32_t FocusIndex = 0;
  // The three PIN fields: kept between showings, wiped with the controller.
  kx::Secret txtOldPIN;
  kx::Secret txtNewPIN1;
  kx::Secret txtNewPIN2;

  // The field FocusIndex selects (0, 1 or 2).
  int focusedField() const { return FocusIndex == 1 || FocusIndex == 2 ? FocusIndex : 0; }
};

namespace kx {

// The first failing check of the change-PIN entries: which alert, which field gets focus.
struct PinEntryProblem {
  Alert alert;
  std::int32_t focusIndex;
};

// The checks of the change-PIN entries in their fixed order: an empty field (first empty one),
// new PIN length outside 8..16 characters, new PIN equal to the old one, repeated PIN differing.
std::optional<PinEntryProblem> CheckChangePinEntries(std::string_view oldPin, std::string_view newPin,
                                                     std::string_view repeatedPin);

// Length of a UTF-8 text in UTF-16 code units (how the PIN length rule counts characters).
std::size_t PinLength(std::string_view pin);

// The notice shown while a reader's own PIN pad takes the PIN (the token reports a protected
// authentication path): no PIN field, no button; it closes when the login returns.
class PinPadWindowController : public TokenWindowController {
 public:
  static constexpr std::chrono::milliseconds kTickInterval{100};
  PinPadWindowController() : TokenWindowController("PinPadWindow") {}
  // Starts the loop that closes the notice once the login has returned.
  void windowDidLoad() override;
  // The outcome belongs to the login, which may return before the notice is shown: kept.
  void beginShowing() override {}
  // The login has returned (any thread): the loop's next turn closes the notice.
  void loginReturned();
  // One turn of the loop (GUI thread).
  void padTick();
  std::atomic<bool> loginRunning{true};
};

// A login on the reader's PIN pad: `login` (a C_Login without a PIN) runs on a thread of its own
// while the notice shows, and its code is the answer. Closing the notice does not end the login.
ResultCode RunPinPadLogin(DialogHost& host, const std::function<ResultCode()>& login);

// What the token says about its PIN (the CKF_USER_PIN_* flags of its information).
enum class PinState { Usual, CountLow, FinalTry, Locked };
using PinStateFunction = std::function<PinState()>;
// The text key of a state's warning: "ERROR_MSG_PIN_COUNT_LOW", "ERROR_MSG_PIN_FINAL_TRY",
// "ERROR_MSG_PIN_LOCKED", or empty for the usual state.
std::string_view PinWarningKey(PinState state);

// Answers of the token to a login or a PIN change.
using LoginFunction = std::function<ResultCode(const std::string& pin)>;
using ChangePinFunction = std::function<ResultCode(const std::string& oldPin, const std::string& newPin)>;

// The login dialog loop: the common-name dialog when `commonName` is not empty, the plain one
// otherwise; an empty PIN or a wrong/invalid PIN (0xA0, 0xA1) shows its alert and the dialog again;
// a locked PIN (0xA4) shows its alert and ends. Answers kCancelled when the dialog was not
// confirmed, otherwise the login's code. `pinOut` receives the PIN that was accepted.
// With `pinState`, what the token says about its PIN is read before the dialog shows and after
// each wrong PIN: a locked token shows its alert and answers 0xA4 without the dialog; few tries
// left or the final try is shown in the dialog and in the wrong-PIN alert.
// What a login is for, shown in its dialog (LoginTokenWindowController::purposeKey).
struct LoginPurpose {
  std::string key;
  std::vector<std::string> arguments;
};

ResultCode RunLoginDialog(DialogHost& host, const std::string& commonName, const LoginFunction& login,
                          Secret* pinOut = nullptr, const PinStateFunction& pinState = {},
                          const LoginPurpose& purpose = {});

// The change-PIN dialog loop with the checks of CheckChangePinEntries, then the change on the
// token: a wrong/invalid old PIN reopens with focus on the old PIN; a locked PIN ends.
ResultCode RunChangePinDialog(DialogHost& host, const ChangePinFunction& change);

}  // namespace kx
