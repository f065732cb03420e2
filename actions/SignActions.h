#pragma once
// Sign and SignPKCS7.
#include "actions/Action.h"

namespace kx {

ActionOutcome action_sign(TokenSession& session, const ActionRequest& request);        // Sign
ActionOutcome action_sign_pkcs7(TokenSession& session, const ActionRequest& request);  // SignPKCS7

}  // namespace kx
