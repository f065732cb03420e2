// ShowGR: the random keypad dialog; answers 0 when the user confirmed it, 1 otherwise.
#include "actions/ShowGrdAction.h"

#include "service/Envelope.h"
#include "service/OrbWebSocket.h"
#include "base/ServiceLog.h"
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

namespace kx {

ShowExGrdWindowController::LoginCallback KeypadTokenLogin(OrbPKCS11Utility& token) {
  return [&token](const std::string& pin) -> std::int32_t {
    const CK_RV code = token.login_token(reinterpret_cast<const unsigned char*>(pin.data()),
                                         static_cast<CK_ULONG>(pin.size()));
    // Any refusal stays non-zero in 32 bits (vendor codes above 0x7FFFFFFF become -1).
    if (code == 0) return 0;
    return code <= 0x7FFFFFFF ? static_cast<std::int32_t>(code) : -1;
  };
}

}  // namespace kx
