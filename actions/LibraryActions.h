#pragma once
// The way to the token: LoadLib, CheckPassword, SetPassword and Close, and the steps other
// actions share with them (loading a model's module, the login, the replug watcher).
#include <functional>
#include <string>
#include <string_view>

#include "actions/Action.h"
#include "token/Cryptoki.h"
#include "ui/PinDialogs.h"

class OrbPKCS11Utility;
class ReplugTokenWindowController;

namespace kx {

ActionOutcome action_load_library(TokenSession& session, const ActionRequest& request);
ActionOutcome action_login_token(TokenSession& session, const ActionRequest& request);
ActionOutcome action_change_pin(TokenSession& session, const ActionRequest& request);
ActionOutcome action_close(TokenSession& session, const ActionRequest& request);

// Loads the module of `model` without reading the token (LoadLib loads and reads it;
// GetMatchedCN only loads). An empty model sets `status` to 400, a
// model without a module to 501 (the code is then 0); otherwise the loader's code, with its
// message in `message`. libLoaded() holds afterwards exactly when the module is loaded.
ResultCode LoadModelModule(TokenSession& session, std::string_view model, int& status, std::string& message);

// Removes what is left of the key pairs a failed createPKCS10 could not remove (every object with
// their CKA_ID); an ID stays remembered until a logged-in session has removed all of it. LoadLib
// and createPKCS10 (after its login) call it.
void RemoveOrphanKeyPairs(TokenSession& session);

// The flags of the token's information (0 when it cannot be read): among them whether its reader
// has a PIN pad of its own (CKF_PROTECTED_AUTHENTICATION_PATH) and what it says about its PIN.
CK_FLAGS TokenFlags(OrbPKCS11Utility& token);
// What the flags say about the PIN (CKF_USER_PIN_LOCKED, _FINAL_TRY, _COUNT_LOW, in that order of
// weight).
PinState PinStateOf(CK_FLAGS flags);

// The login of CheckPassword: with `pin` when it is not empty (one try, the token's answer as it
// is; a wrong or locked PIN's message then ends with what the token says about its PIN), else
// through the PIN dialog showing `commonName`, again after each empty or wrong PIN until the PIN
// is accepted, the dialog cancelled or the PIN locked (a locked token gets no dialog, RunLoginDialog). Records the
// login in the site's record (its PIN, loggedIn(), windowLogin()). A failure or a cancel leaves nobody logged in: no
// PIN is kept, the token is logged out. 0x100 without a loaded module. On failure `message` gets the module's text
// (none for a cancel or a locked PIN).
// `purpose`: what the PIN dialog says the PIN is asked for (nothing more than the login when empty).
ResultCode LogInToken(TokenSession& session, DialogHost& dialogs, std::string_view pin, const std::string& commonName,
                      std::string& message, const LoginPurpose& purpose = {});

// Shows `dialog` while a watcher thread asks the token every 100 ms whether it answers, reloading
// the TWCA module first (it sees a newly inserted token only after a fresh load). `seen` gets each
// answer, with the token's information when it answered, on the watcher's thread, and says
// whether watching ends; the watcher then closes the dialog. Returns when the dialog has ended
// and the watcher with it.
void WatchTokenDuringDialog(TokenSession& session, DialogHost& dialogs, ReplugTokenWindowController& dialog,
                            const std::function<bool(CK_RV answer, const CK_TOKEN_INFO& info)>& seen);

}  // namespace kx
