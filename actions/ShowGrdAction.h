#pragma once
// ShowGR: the random keypad dialog.
#include "actions/Action.h"

namespace kx {

// ShowGR: the random keypad dialog; 0 when the user confirmed it, 1 otherwise.
ActionOutcome action_show_grd(TokenSession& session, const ActionRequest& request);

}  // namespace kx
