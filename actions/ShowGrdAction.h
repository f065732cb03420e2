#pragma once
// ShowGR, and the keypad dialogs' link to the token.
#include "actions/Action.h"
#include "ui/KeypadDialogs.h"

class OrbPKCS11Utility;

namespace kx {

// ShowGR: the random keypad dialog; 0 when the user confirmed it, 1 otherwise.
ActionOutcome action_show_grd(TokenSession& session, const ActionRequest& request);

// A login callback for the extended keypad: logs in with login_token on `token`; answers the
// token's code (0 when the PIN was accepted). `token` must outlive the callback.
ShowExGrdWindowController::LoginCallback KeypadTokenLogin(OrbPKCS11Utility& token);

}  // namespace kx
