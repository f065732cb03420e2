#pragma once
// PIN encryption, the session key and single-DES encryption of texts.
#include "actions/Action.h"

namespace kx {

ActionOutcome action_encrypt_pin(TokenSession& session, const ActionRequest& request);            // EncryptPin
ActionOutcome action_encrypt_pin_by_pubkey(TokenSession& session, const ActionRequest& request);  // EncryptPinByPubkey
ActionOutcome action_exchange_key(TokenSession& session, const ActionRequest& request);           // ExchangeKey
ActionOutcome action_encrypt(TokenSession& session, const ActionRequest& request);                // Encrypt
ActionOutcome action_decrypt(TokenSession& session, const ActionRequest& request);                // Decrypt

}  // namespace kx
