#pragma once
// Card provisioning: the card serial number, the card's key pair, its request and certificate,
// and the readers of the card's identity.
#include "actions/Action.h"

namespace kx {

ActionOutcome action_get_eoi_serial_number(TokenSession& session, const ActionRequest& request);   // getCardSN
ActionOutcome action_set_eoi_serial_number(TokenSession& session, const ActionRequest& request);   // setCardSN
ActionOutcome action_make_card(TokenSession& session, const ActionRequest& request);               // makeCard
ActionOutcome action_create_csr(TokenSession& session, const ActionRequest& request);              // MakeRequestCertB64
ActionOutcome action_import_cert(TokenSession& session, const ActionRequest& request);             // LoadCertB64
ActionOutcome action_get_cert_serial_number(TokenSession& session, const ActionRequest& request);  // GetCertSN
ActionOutcome action_get_sid(TokenSession& session, const ActionRequest& request);                 // getSID

}  // namespace kx
