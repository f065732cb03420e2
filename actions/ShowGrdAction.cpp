// ShowGR: the random keypad dialog; answers 0 when the user confirmed it, 1 otherwise.
#include "service/Envelope.h"
#include "service/OrbWebSocket.h"
#include "service/ServiceLog.h"
#include "ui/DialogHost.h"
#include "ui/KeypadDialogs.h"

kx::ResultCode OrbWebSocket::action_show_grd(const std::string& action, std::string& response) {
  error_code = 0;
  nlohmann::json envelope = {{"action", action}};
  isWindowLogin = false;
  isLogin = false;
  isWindowLogin = true;

  ShowGrdWindowController dialog;
  std::int32_t outcome = dialog.windowEvent();
  if (dialogs != nullptr) {
    outcome = dialogs->ShowWindowWithController(dialog);
  } else {
    ServiceLog(LOG_ERR, "No dialog host: %s not shown", dialog.windowNibName().c_str());
  }
  error_code = outcome == WindowEventOK ? kx::kOk : kx::kCancelled;
  FillResponseEnvelope(response, envelope, error_code, {});
  return error_code;
}
