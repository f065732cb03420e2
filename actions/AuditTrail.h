#pragma once
// The audit trail: one line per token operation a page caused, with the page's origin, the
// certificate used and the result — never a PIN, a text or a key — written at LOG_NOTICE under
// the identity "KestoXHRService-audit".
#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "actions/Action.h"

namespace kx {

// The line for `action` (its name as the table spells it) asked by the page of `origin`:
//   action=Sign origin=https://bank.example texts=3 certificate=1A2B3C4D issuer="C=TW; O=..." result=0
// `result` is the envelope's error code; a request answered without an envelope says
// `status=N` instead. Values other than plain words are quoted, with '"', '\' and control
// characters escaped, so that one line stays one record.
std::string AuditLine(std::string_view action, std::string_view origin, const ActionOutcome& outcome);

// The certificate's serial number and issuer (as the agent prints names) into `audit`; nothing
// for a null certificate.
void NoteCertificate(X509* certificate, AuditFacts& audit);

// Writes AuditLine to the system log.
void WriteAuditLine(std::string_view action, std::string_view origin, const ActionOutcome& outcome);

}  // namespace kx
