#pragma once
// The certificates on the token: the inventory, the selection actions, the signer lookups of the
// sign actions and the matched and differing queries.
#include <cstdint>
#include <string>
#include <vector>

#include "actions/Action.h"
#include "crypto/OpenSslPtr.h"
#include "token/Cryptoki.h"

struct TokenObject;

namespace kx {

ActionOutcome action_get_certificate_by_SN(TokenSession& session,
                                           const ActionRequest& request);  // selectCertificateBySerialNum
ActionOutcome action_get_certificate_by_CN(TokenSession& session,
                                           const ActionRequest& request);  // selectCertificateByCN
ActionOutcome action_get_matched_commonname(TokenSession& session, const ActionRequest& request);  // GetMatchedCN
ActionOutcome action_GetDiffCertByCN(TokenSession& session, const ActionRequest& request);         // GetDiffCertByCN

// Appends one TokenObject per certificate of the token that decodes fully (the caller empties
// the list first). Answers the outcome of the last certificate read, or the code that stopped
// the inventory; failure texts go to `message`.
ResultCode get_all_certificates(TokenSession& session, std::vector<TokenObject>& list, std::string& message);

// The signer lookups of the sign actions: among the certificates with a common-name attribute that
// is the name whole (HasCommonName), or whose serial number is the integer `serialNo` names
// (HasSerialNumber), the one with the latest end of validity (the first among equal ones). `modulus` (room for 2048
// bytes) and `*modulusLen` receive its RSA modulus; `signature` receives its DER when it is still valid,
// `*signatureLen` being its capacity on entry and the DER length on return (0 on failure). 0 when found and valid;
// 0x201A when expired; 0x501 when nothing matches; 0x2003 when the area is too small. Failure
// texts go to `message`. With `decoded`, a valid signer's certificate also comes back decoded (for
// the PKCS#7 encoder, which then does not decode it again); otherwise it is left empty. With
// `object`, a valid signer's certificate object, and with `id` its CKA_ID as the scan read it (which
// finds its key, FindPrivateKeyOf).
ResultCode get_cert_modulus_by_commonName(TokenSession& session, const std::string& commonName, unsigned char* modulus,
                                          std::uint32_t* modulusLen, unsigned char* signature,
                                          std::uint32_t* signatureLen, std::string& message, X509Ptr* decoded = nullptr,
                                          CK_OBJECT_HANDLE* object = nullptr,
                                          std::optional<std::vector<unsigned char>>* id = nullptr);
ResultCode get_cert_modulus_by_serialNo(TokenSession& session, const std::string& serialNo, unsigned char* modulus,
                                        std::uint32_t* modulusLen, unsigned char* signature,
                                        std::uint32_t* signatureLen, std::string& message, X509Ptr* decoded = nullptr,
                                        CK_OBJECT_HANDLE* object = nullptr,
                                        std::optional<std::vector<unsigned char>>* id = nullptr);

}  // namespace kx
