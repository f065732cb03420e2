#include "ui/DialogHosts.h"

#include "base/ServiceLog.h"
#include "ui/Localization.h"

namespace kx {

std::string_view AlertTextKey(Alert alert) {
  switch (alert) {
    case Alert::PasswordIncorrect:
      return "ERROR_MSG_PIN_INCORRECT";
    case Alert::TokenLocked:
      return "ERROR_MSG_PIN_LOCKED";
    case Alert::EnterPinEmpty:
      return "ERROR_MSG_PIN_EMPTY";
    case Alert::PasswordLengthInvalid:
      return "ERROR_MSG_PIN_LENGTH_INVALID";
    case Alert::PasswordSame:
      return "ERROR_MSG_PIN_SAME";
    case Alert::PasswordNotMatch:
      return "ERROR_MSG_PIN_NOT_MATCH";
  }
  return "ERROR_MSG_TITLE";
}

std::int32_t HeadlessDialogHost::ShowWindowWithController(TokenWindowController& controller) {
  ServiceLog(LOG_INFO, "No display: %s not shown, answered as closed", controller.windowNibName().c_str());
  controller.beginShowing();
  controller.windowWillClose();
  return controller.windowEvent();
}

std::int32_t RequestingPageDialogHost::ShowWindowWithController(TokenWindowController& controller) {
  controller.setRequestingHost(mPageHost);
  return mInner.ShowWindowWithController(controller);
}

void HeadlessDialogHost::ShowAlert(Alert alert) {
  ServiceLog(LOG_ERR, "%s: %s", LocalizedString("ERROR_MSG_TITLE").c_str(),
             LocalizedString(AlertTextKey(alert)).c_str());
}

}  // namespace kx
