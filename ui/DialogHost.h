#pragma once
// Where action code shows dialogs and alerts. Handlers run on the action thread and never touch
// the user interface: they create a controller, set its inputs, and call ShowWindowWithController,
// which runs the window modally on the GUI thread and returns when its modal session has ended.
// One dialog at a time. The implementations: the Qt host (ui/qt), the headless host (no display)
// and the scripted host of the tests. A host that shows a window binds it to the controller
// (kx::WindowBinding), which gives the controller its GUI thread: posted updates and a repeating
// timer for the dialog's loop.
#include <cstdint>
#include <string>
#include <string_view>

class TokenWindowController;

namespace kx {

// The six error alerts of the PIN actions.
enum class Alert {
  PasswordIncorrect,
  TokenLocked,
  EnterPinEmpty,
  PasswordLengthInvalid,
  PasswordSame,
  PasswordNotMatch,
  PinCountLow,  // a wrong PIN, and the token says few tries are left
  PinFinalTry,  // a wrong PIN, and the next wrong one locks the token
};

// The key of the alert's informative text ("ERROR_MSG_PIN_INCORRECT", ...).
std::string_view AlertTextKey(Alert alert);

}  // namespace kx

class DialogHost {
 public:
  virtual ~DialogHost() = default;

  // Shows the controller's window modally and waits until the modal session has ended. Returns
  // the controller's windowEvent. Every showing first calls the controller's beginShowing(), so the
  // outcome is this showing's own. The controller must stay alive until the call returns.
  virtual std::int32_t ShowWindowWithController(TokenWindowController& controller) = 0;

  // An application-modal alert: message text of "ERROR_MSG_TITLE", the alert's informative text,
  // one button of "TEXT_OK". Returns when the user has dismissed it.
  virtual void ShowAlert(kx::Alert alert) = 0;
  // The alert for a page's request, naming the page as its dialogs do ("Requested by HOST", shown
  // as TokenWindowController::requestingHost); a host without a window shows the plain alert.
  virtual void ShowAlertFor(kx::Alert alert, const std::string& /*shownHost*/, bool /*notSecure*/) { ShowAlert(alert); }

  void AlertPasswordIncorrect() { ShowAlert(kx::Alert::PasswordIncorrect); }
  void AlertTokenLocked() { ShowAlert(kx::Alert::TokenLocked); }
  void AlertEnterPinEmpty() { ShowAlert(kx::Alert::EnterPinEmpty); }
};
