// ShowGR: the random keypad dialog; answers 0 when the user confirmed it, 1 otherwise. It changes
// no login of any site.
#include "actions/ShowGrdAction.h"

#include "actions/TokenSession.h"
#include "ui/DialogHost.h"
#include "ui/KeypadDialogs.h"

namespace kx {

ActionOutcome action_show_grd(TokenSession& /*session*/, const ActionRequest& request) {
  ActionOutcome outcome;
  ShowGrdWindowController dialog;
  const std::int32_t event = request.dialogs.ShowWindowWithController(dialog);
  outcome.code = event == WindowEventOK ? kOk : kCancelled;
  return outcome;
}

ShowExGrdWindowController::LoginCallback KeypadTokenLogin(OrbPKCS11Utility& token) {
  return [&token](const std::string& pin) -> std::int32_t {
    const CK_RV code =
        token.login_token(reinterpret_cast<const unsigned char*>(pin.data()), static_cast<CK_ULONG>(pin.size()));
    // Any refusal stays non-zero in 32 bits (vendor codes above 0x7FFFFFFF become -1).
    if (code == 0) return 0;
    return code <= 0x7FFFFFFF ? static_cast<std::int32_t>(code) : -1;
  };
}

}  // namespace kx
