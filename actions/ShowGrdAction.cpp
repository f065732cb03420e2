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

}  // namespace kx
