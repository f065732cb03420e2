#pragma once
// Enrolment: a key pair and its PKCS#10 request made on the token, and the issued certificate
// installed next to its key.
#include "actions/Action.h"

namespace kx {

ActionOutcome action_create_PKCS10(TokenSession& session, const ActionRequest& request);  // createPKCS10
ActionOutcome action_install_cert(TokenSession& session, const ActionRequest& request);   // installCert

}  // namespace kx
