#pragma once
// The signing actions: Sign and SignPKCS7 (texts), SignDigest (a digest a server made) and
// Authenticate (a sign-in bound to the page's origin).
#include "actions/Action.h"

namespace kx {

ActionOutcome action_sign(TokenSession& session, const ActionRequest& request);          // Sign
ActionOutcome action_sign_pkcs7(TokenSession& session, const ActionRequest& request);    // SignPKCS7
ActionOutcome action_sign_digest(TokenSession& session, const ActionRequest& request);   // SignDigest
ActionOutcome action_authenticate(TokenSession& session, const ActionRequest& request);  // Authenticate

}  // namespace kx
