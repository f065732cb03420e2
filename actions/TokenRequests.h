#pragma once
// Steps shared by the enrolment actions (createPKCS10, installCert) and the card provisioning
// actions (setCardSN, makeCard, MakeRequestCertB64, LoadCertB64): the login an action that
// changes the token needs, and a PKCS#10 request built here and signed with a key on the token.
//
// Service thread only, like every action.
#include <ctime>
#include <string>
#include <string_view>

#include "base/ErrorCodes.h"
#include "token/Cryptoki.h"

class OrbPKCS11Utility;
class DialogHost;

namespace kx {

class TokenSession;

// When an action may fall back to the PIN dialog if it has no PIN of the current login.
enum class DialogLogin {
  IfLoggedIn,     // the session is recorded as logged in (loggedIn()): enrolment actions
  IfWindowLogin,  // the last login was made through the PIN dialog (windowLogin()): card actions
};

// The login step: 0x500 when no module is loaded (none yet, or unloaded by Close); with the PIN of
// the recorded login when there is one (for IfLoggedIn only while loggedIn() holds), else through
// the PIN dialog (CheckPassword without parameters) when `rule` allows (shown on `dialogs`), else
// 0x101. `method` names the action in the 0x101 message. On failure `message` gets
// the text for the envelope (the module's message, the PIN dialog's, or "not logged in").
ResultCode LogInForAction(TokenSession& session, DialogHost& dialogs, DialogLogin rule, const char* method,
                          std::string& message);

// Size of the signature work area of a request: keys beyond 8192 bits cannot sign into it.
inline constexpr CK_ULONG kRequestSignatureCapacity = 1024;

// Whether the request builder accepts this subject (common name, organisation when not empty),
// checked on a request of its own so that a name it refuses is found before the token changes.
// On failure `message` gets the builder's message.
ResultCode CheckRequestSubject(std::string_view commonName, std::string_view organization, std::string& message);

// A PKCS#10 request for the key pair on the token: the public key's exponent and modulus, the
// subject (common name, then organisation when not empty, UTF-8), signed with CKM_RSA_PKCS by the
// private key. `body` gets the Base64 lines of the PEM text joined by line feeds, without the
// BEGIN/END lines and without a final line feed. On failure `message` gets the builder's message
// (for its codes) or the wrapper's last message (for the token's codes).
ResultCode MakeTokenRequest(OrbPKCS11Utility& token, CK_OBJECT_HANDLE publicKey, CK_OBJECT_HANDLE privateKey,
                            std::string_view commonName, std::string_view organization, std::string& body,
                            std::string& message);
// The same for an EC key pair: the public key from its CKA_EC_PARAMS and CKA_EC_POINT, the subject
// its common name, signed ecdsa-with-SHA256 (CKM_ECDSA over the SHA-256 digest) by the private key.
ResultCode MakeTokenEcRequest(OrbPKCS11Utility& token, CK_OBJECT_HANDLE publicKey, CK_OBJECT_HANDLE privateKey,
                              std::string_view commonName, std::string& body, std::string& message);

// A local time as 14 digits: year, month, day, hour (24-hour clock), minute, second.
std::string LocalTimeDigits(std::time_t when);

// The CKA_ID of a key pair made now: the local time's 14 digits followed by "Vorlane", unique on
// the token. When an object already carries the ID of this second, the next second not in use is
// taken. On failure `message` gets the wrapper's message.
ResultCode NewKeyId(OrbPKCS11Utility& token, std::string& id, std::string& message);

}  // namespace kx
