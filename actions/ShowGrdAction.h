#pragma once
// The keypad dialogs' link to the token.
#include "ui/KeypadDialogs.h"

class OrbPKCS11Utility;

namespace kx {

// A login callback for the extended keypad: logs in with login_token on `token`; answers the
// token's code (0 when the PIN was accepted). `token` must outlive the callback.
ShowExGrdWindowController::LoginCallback KeypadTokenLogin(OrbPKCS11Utility& token);

}  // namespace kx
