// Enrolment actions: createPKCS10 generates an RSA key pair on the token and answers with a
// PKCS#10 request for it, signed on the token; installCert takes the certificate bundle a
// certification authority issued, picks the end-entity certificate, finds the private key it
// belongs to and stores the certificate on the token next to it.
//
// Both need a loaded module and a login (see LogInForAction). Input that cannot be used is
// refused before anything on the token changes: parameters of the wrong JSON type and key sizes
// the token does not offer answer HTTP 400, texts beyond the work areas answer 0x2003.
#include "actions/EnrolmentActions.h"

#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "actions/AuditTrail.h"
#include "actions/CertificateSupport.h"
#include "actions/LibraryActions.h"
#include "actions/Parameters.h"
#include "actions/TokenRequests.h"
#include "actions/TokenSession.h"
#include "base/Text.h"
#include "crypto/CertificateUtility.h"
#include "crypto/OpenSslPtr.h"
#include "crypto/PemLines.h"
#include "crypto/SignatureForms.h"

namespace {

using kx::TokenSession;

using kx::Field;
using kx::ResultCode;

constexpr const char* kCreatePkcs10Method =
    "-[OrbWebSocket(ActionImplement) action_create_PKCS10:ParameterJSON:ResponseData:]";
constexpr const char* kInstallCertMethod =
    "-[OrbWebSocket(ActionImplement) action_install_cert:ParameterJSON:ResponseData:]";

constexpr std::int64_t kDefaultKeyBits = 2048;
// Keys whose signature does not fit the request's signature work area are never generated.
constexpr std::int64_t kLargestRequestKeyBits = 8 * kx::kRequestSignatureCapacity;

// Work areas of installCert: the bundle text, the subject, the attributes of a private key; the
// number of keys and of certificates looked at.
constexpr std::size_t kBundleTextCapacity = 14096;
constexpr std::size_t kSubjectCapacity = 256;
constexpr CK_ULONG kKeyAttributeCapacity = 1024;
constexpr CK_ULONG kSearchCapacity = 30;
// The TWCA module expects eight zero bytes after the certificate value.
constexpr std::size_t kTwcaValuePadding = 8;

std::string InMethod(const char* method, std::string_view text) {
  return "[" + std::string(method) + "] " + std::string(text);
}

// The bundle as PEM text: as it stands when it has the PEM lines, otherwise its Base64 text with
// the line breaks taken out, between the PEM lines.
std::string BundlePem(const std::string& certificate) {
  if (certificate.find(std::string(kx::kPemPkcs7.begin) + '\n') != std::string::npos) return certificate;
  std::string_view breaks;
  if (certificate.find("\r\n") != std::string::npos)
    breaks = "\r\n";
  else if (certificate.find('\n') != std::string::npos)
    breaks = "\n";
  std::string base64;
  for (char c : certificate)
    if (breaks.find(c) == std::string_view::npos) base64 += c;
  return kx::PemText(kx::kPemPkcs7, base64);
}

// Whether the modulus of the certificate (null: none) starts with `modulus`.
bool CertificateHasModulus(X509* certificate, const CertificateUtility::Bytes& modulus) {
  if (certificate == nullptr) return false;
  CertificateUtility reader;
  CertificateUtility::Bytes exponent;
  CertificateUtility::Bytes own;
  if (reader.GetX509CertExponentAndModulus(certificate, exponent, own) != kx::kOk) return false;
  return own.size() >= modulus.size() && std::memcmp(own.data(), modulus.data(), modulus.size()) == 0;
}

}  // namespace

// ---- createPKCS10 -------------------------------------------------------------------------------

kx::ActionOutcome kx::action_create_PKCS10(TokenSession& session, const ActionRequest& request) {
  ActionOutcome outcome;
  const nlohmann::json& params = request.params;
  ResultCode error_code = kOk;
  std::string error_msg;
  std::string message;

  std::string commonName;
  std::int64_t keyBits = kDefaultKeyBits;
  std::string keyType = "RSA";
  std::string curve = "P-256";
  const Field nameField = params.is_object() ? kx::ReadText(params, "commonName", commonName) : Field::WrongType;
  const Field bitsField = kx::ReadInteger(params, "keyLength", keyBits);
  const Field typeField = kx::ReadText(params, "keyType", keyType);
  const Field curveField = kx::ReadText(params, "curve", curve);
  // An EC pair on a named curve ("P-256" unless "curve" names another), or RSA as before.
  const bool ec = keyType == "EC";
  const std::vector<unsigned char> ecParams = ec ? kx::EcParamsOfCurve(curve) : std::vector<unsigned char>{};
  if (nameField == Field::WrongType || bitsField == Field::WrongType || keyBits <= 0 ||
      keyBits > kLargestRequestKeyBits || typeField == Field::WrongType || curveField == Field::WrongType ||
      (keyType != "RSA" && !ec) || (ec && ecParams.empty()) || (!ec && curveField == Field::Present)) {
    outcome.status = 400;
    // Each empty branch below is an answer of its own (the conditions are tried in this order).
    // NOLINTNEXTLINE(bugprone-branch-clone)
  } else if (nameField == Field::Absent || commonName.empty()) {
    // Nothing to enrol: answered without a result.
  } else if ((error_code = kx::CheckRequestSubject(commonName, {}, message)) != kx::kOk) {
    // A common name the request cannot carry is refused before a key is generated for it.
  } else if (!session.libLoaded()) {
    error_code = kx::kLibraryNotLoaded;
    message = session.token().last_error_message();
  } else if ((error_code = session.token().initialize_token(nullptr)) != kx::kOk) {
    message = session.token().last_error_message();
  } else {
    // A key size the token does not offer is refused like any other bad parameter.
    CK_MECHANISM_INFO info{};
    if (!ec && session.token().get_mechanism_info(CKM_RSA_PKCS_KEY_PAIR_GEN, &info) == kx::kOk &&
        (static_cast<CK_ULONG>(keyBits) < info.ulMinKeySize || static_cast<CK_ULONG>(keyBits) > info.ulMaxKeySize)) {
      outcome.status = 400;
    } else if ((error_code = kx::LogInForAction(session, request.dialogs, kx::DialogLogin::IfLoggedIn,
                                                kCreatePkcs10Method, message)) == kx::kOk) {
      kx::RemoveOrphanKeyPairs(session);  // what an earlier failure on a token pulled out left
      std::string label = "CN=" + commonName;
      if (session.token().token_type() == OrbPKCS11Utility::kTokenTypeTWCA)
        label += "-" + std::to_string(static_cast<long>(std::time(nullptr)));
      std::string id;
      error_code = kx::NewKeyId(session.token(), id, message);
      if (error_code != kx::kOk) {
        error_msg = InMethod(kCreatePkcs10Method, message);
      } else {
        const auto labelLength = static_cast<CK_ULONG>(label.size());
        const auto idLength = static_cast<CK_ULONG>(id.size());
        error_code =
            ec ? session.token().create_ec_keypair(kx::AsBytes(label), labelLength, kx::AsBytes(label), labelLength,
                                                   kx::AsBytes(id), idLength, ecParams.data(),
                                                   static_cast<CK_ULONG>(ecParams.size()))
               : session.token().create_rsa_keypair(kx::AsBytes(label), labelLength, kx::AsBytes(label), labelLength,
                                                    kx::AsBytes(id), idLength, static_cast<CK_ULONG>(keyBits));
        if (error_code != kx::kOk) {
          error_msg = InMethod(kCreatePkcs10Method, session.token().last_error_message());
          message = session.token().last_error_message();
        }
      }
      if (error_code == kx::kOk) {
        std::string body;
        const CK_OBJECT_HANDLE publicKey = session.token().generated_public_key();
        const CK_OBJECT_HANDLE privateKey = session.token().generated_private_key();
        error_code = ec ? kx::MakeTokenEcRequest(session.token(), publicKey, privateKey, commonName, body, message)
                        : kx::MakeTokenRequest(session.token(), publicKey, privateKey, commonName, {}, body, message);
        if (error_code == kx::kOk) {
          outcome.result = body;
        } else if (session.token().delete_object_by_handle(privateKey) != kx::kOk ||
                   session.token().delete_object_by_handle(publicKey) != kx::kOk) {
          // No request for the new pair: it goes. A token that went away keeps it until the next
          // LoadLib and login find it again.
          session.RememberOrphanKeyPair({label, session.token().last_key_pair_id()});
        }
      }
    }
  }
  return Finished(std::move(outcome), error_code, message);
}

// ---- installCert --------------------------------------------------------------------------------

namespace {

// What installCert does once the bundle is PEM text and the token is logged in. `message` gets
// the failure text ("[method] ..." form).
// `audit` gets the certificate's serial number and issuer once it is read.
ResultCode InstallCertificate(OrbPKCS11Utility& token, const std::string& bundlePem, std::string& message,
                              kx::AuditFacts& audit) {
  const char* method = kInstallCertMethod;
  CertificateUtility certificates;
  kx::X509Ptr certificate;
  // A bundle whose issuer is missing still yields its end-entity certificate, which is used.
  ResultCode code = certificates.ConvertP7CertToX509(kx::AsBytes(bundlePem), bundlePem.size(), certificate);
  if (certificate == nullptr) {
    message = InMethod(method, certificates.GetErrorMsg());
    return code != kx::kOk ? code : kx::kCertNoMatchingKeyPair;
  }
  kx::NoteCertificate(certificate.get(), audit);
  // An RSA certificate pairs with its key by the modulus, an EC one by its public point.
  const bool ec = kx::KeyFamilyOf(certificate.get()) == EVP_PKEY_EC;
  const std::vector<unsigned char> point =
      ec ? kx::EcPointOf(X509_get0_pubkey(certificate.get())) : std::vector<unsigned char>{};
  CertificateUtility::Bytes exponent;
  CertificateUtility::Bytes modulus;
  CertificateUtility::Bytes subject;
  code = ec ? kx::kOk : certificates.GetX509CertExponentAndModulus(certificate.get(), exponent, modulus);
  if (code == kx::kOk) code = certificates.GetX509CertSubjectDER(certificate.get(), subject);
  if (code != kx::kOk) {
    message = InMethod(method, certificates.GetErrorMsg());
    return code;
  }
  if (subject.size() > kSubjectCapacity) {
    message = InMethod(method, "Subject of certificate is longer than " + std::to_string(kSubjectCapacity) + " bytes.");
    return kx::kCertNoMemory;
  }
  const int derLength = i2d_X509(certificate.get(), nullptr);
  if (derLength <= 0) {
    message = InMethod(method, "length of certificate is 0");
    return kx::kCertEmpty;
  }
  // Zero-filled and longer than the DER: the TWCA form stores eight zero bytes after it.
  std::vector<unsigned char> der(static_cast<std::size_t>(derLength) + 9, 0);
  unsigned char* cursor = der.data();
  if (i2d_X509(certificate.get(), &cursor) != derLength) {
    message = InMethod(method, "length of certificate is 0");
    return kx::kCertEmpty;
  }

  // The private key the certificate belongs to: the first RSA key whose modulus is the
  // certificate's, or the EC key of its public point (a failed search finds none). The certificate
  // takes the key's label and ID, which pair the two.
  CK_OBJECT_HANDLE key = 0;
  std::vector<unsigned char> label(kKeyAttributeCapacity, 0);
  std::vector<unsigned char> id(kKeyAttributeCapacity, 0);
  CK_ATTRIBUTE keyNames[] = {{CKA_LABEL, label.data(), kKeyAttributeCapacity},
                             {CKA_ID, id.data(), kKeyAttributeCapacity}};
  const CK_RV found = ec ? kx::FindEcPrivateKeyByPoint(token, point, kSearchCapacity, key)
                         : kx::FindRsaPrivateKeyByModulus(token, modulus, kSearchCapacity, key);
  const bool matched = found == CKR_OK && token.get_attributes_by_handle(key, keyNames, 2) == CKR_OK &&
                       keyNames[0].ulValueLen <= kKeyAttributeCapacity &&
                       keyNames[1].ulValueLen <= kKeyAttributeCapacity;
  if (matched) {
    label.resize(keyNames[0].ulValueLen);
    id.resize(keyNames[1].ulValueLen);
  }
  if (!matched) {
    message = InMethod(method, "Can not find the match priate key");
    return kx::kCertNoMatchingKeyPair;
  }

  // One certificate per key pair.
  // Certificates that cannot be read are passed over; a failed search is an empty list.
  kx::CertificateScan stored(token, kSearchCapacity, false);
  for (const kx::CertificateScan::Item& item : stored) {
    if (item.read != CKR_OK) continue;
    const bool samePair = ec ? item.certificate != nullptr && EVP_PKEY_eq(X509_get0_pubkey(item.certificate.get()),
                                                                          X509_get0_pubkey(certificate.get())) == 1
                             : CertificateHasModulus(item.certificate.get(), modulus);
    if (samePair) {
      message = InMethod(method, "Certificate exists in token.");
      return kx::kCertAlreadyOnToken;
    }
  }

  std::size_t valueLength = static_cast<std::size_t>(derLength);
  if (token.token_type() == OrbPKCS11Utility::kTokenTypeTWCA) valueLength += kTwcaValuePadding;
  code = token.create_certificate(label.data(), static_cast<CK_ULONG>(label.size()), subject.data(),
                                  static_cast<CK_ULONG>(subject.size()), der.data(), static_cast<CK_ULONG>(valueLength),
                                  id.data(), static_cast<CK_ULONG>(id.size()));
  if (code != kx::kOk) message = InMethod(method, token.last_error_message());
  return code;
}

}  // namespace

kx::ActionOutcome kx::action_install_cert(TokenSession& session, const ActionRequest& request) {
  ActionOutcome outcome;
  const nlohmann::json& params = request.params;
  ResultCode error_code = kOk;
  std::string error_msg;

  std::string certificate;
  const Field field = params.is_object() ? kx::ReadText(params, "certificate", certificate) : Field::WrongType;
  std::string pem;
  if (field == Field::WrongType) {
    outcome.status = 400;
  } else if (field == Field::Absent || certificate.empty()) {
    // Nothing to install.
  } else if (pem = BundlePem(certificate);
             certificate.size() >= kBundleTextCapacity || pem.size() >= kBundleTextCapacity) {
    // The text and its PEM form must fit the work areas whole, with their terminating zero byte.
    error_code = kx::kCertNoMemory;
    error_msg = InMethod(kInstallCertMethod,
                         "Certificate text is longer than " + std::to_string(kBundleTextCapacity - 1) + " bytes.");
  } else if (!session.libLoaded()) {
    error_code = kx::kLibraryNotLoaded;
    error_msg = InMethod(kInstallCertMethod, "PKCS#11 library was not loaded.");
  } else if ((error_code = session.token().initialize_token(nullptr)) != kx::kOk) {
    error_msg = InMethod(kInstallCertMethod, session.token().last_error_message());
  } else if ((error_code = kx::LogInForAction(session, request.dialogs, kx::DialogLogin::IfLoggedIn, kInstallCertMethod,
                                              error_msg)) == kx::kOk) {
    error_code = InstallCertificate(session.token(), pem, error_msg, outcome.audit);
  }
  return Finished(std::move(outcome), error_code, error_msg);
}
