// The two signer lookups the sign actions use to find their certificate and its RSA modulus.
//
// None of them logs in: certificates are public objects read on the session the token wrapper
// keeps. Everything runs on the service thread (the signer lookups on the thread of their calling
// action), one request at a time; selectCertificateByCN blocks it while the choice dialog runs.
//
// Certificate names are printed by CertificateUtility in OpenSSL's name form, where characters
// above U+00FF appear as "\U" escapes and U+0080..U+00FF as single bytes: a common name from a
// request is put into that form before it is searched for, and name texts are turned back into
// UTF-8 before they go into an answer.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "actions/CertificateSupport.h"
#include "actions/Parameters.h"
#include "crypto/CertificateUtility.h"
#include "service/OrbWebSocket.h"

namespace {

using kx::ResultCode;
using Bytes = std::vector<unsigned char>;

constexpr const char* kSignerByNameName =
    "-[OrbWebSocket(ActionImplement) get_cert_modulus_by_commonName:modulus:modulusLen:signature:signatureLen:]";
constexpr const char* kSignerBySerialName =
    "-[OrbWebSocket(ActionImplement) get_cert_modulus_by_serialNo:modulus:modulusLen:signature:signatureLen:]";

constexpr CK_ULONG kSignerCapacity = 25;
// The modulus area of the signer lookups.
constexpr std::size_t kModulusAreaSize = 2048;

// Lists the certificate objects of the token (at most `capacity`). The count decides.
std::vector<CK_OBJECT_HANDLE> FindCertificates(OrbPKCS11Utility& token, CK_ULONG capacity, CK_RV* result) {
  std::vector<CK_OBJECT_HANDLE> handles(capacity, 0);
  CK_ULONG count = capacity;
  const CK_RV rv = token.find_all_object_by_class(CKO_CERTIFICATE, handles.data(), &count);
  if (result != nullptr) *result = rv;
  handles.resize(rv == CKR_OK && count <= capacity ? count : 0);
  return handles;
}

}  // namespace

// ---- Signer lookups -----------------------------------------------------------------------------

namespace {

enum class SignerKey { CommonName, SerialNumber };

struct SignerOutcome {
  ResultCode code = kx::kOk;
  std::string message;
};

// Finds the matching certificate with the latest end of validity (the first among equal ones).
SignerOutcome FindSigner(OrbPKCS11Utility& token, SignerKey key, const std::string& given, unsigned char* modulus,
                         std::uint32_t* modulusLen, unsigned char* signature, std::uint32_t* signatureLen) {
  const char* method = key == SignerKey::CommonName ? kSignerByNameName : kSignerBySerialName;
  // The certificate area's capacity as given; *signatureLen is rewritten on the way.
  const std::uint32_t capacity = signatureLen != nullptr && signature != nullptr ? *signatureLen : 0;
  if (signatureLen != nullptr) *signatureLen = 0;
  if (modulus == nullptr || modulusLen == nullptr || signatureLen == nullptr) {
    return {kx::kCertNoMemory, kx::FailureText(method, "not enough memory for storing signature")};
  }
  const std::string needle =
      key == SignerKey::CommonName ? "CN=" + kx::ToPrintedNameForm(given) : given;
  const std::string now = kx::UtcNowDigits();

  CertificateUtility utility;
  bool matched = false;
  bool valid = false;
  std::string latestEnd;
  for (const CK_OBJECT_HANDLE handle : FindCertificates(token, kSignerCapacity, nullptr)) {
    Bytes der;
    if (kx::ReadCertificateValue(token, handle, false, der) != CKR_OK) continue;
    kx::X509Ptr certificate = kx::DecodeCertificate(der);
    if (certificate == nullptr) continue;

    std::string haystack;
    if (key == SignerKey::CommonName) {
      // Without a common name the subject text is still made (code 0x200F): search it all the same.
      utility.GetX509CertSubjectString(certificate.get(), &haystack);
    } else {
      utility.GetX509CertSerialNumberString(certificate.get(), haystack);
    }
    if (needle.empty() || haystack.find(needle) == std::string::npos) continue;

    std::string end;
    if (const ResultCode code = utility.GetX509CertEndDate(certificate.get(), end); code != kx::kOk) {
      return {code, kx::FailureText(method, "Convert X509 to end date failed")};
    }
    if (matched && latestEnd.compare(end) >= 0) continue;  // an earlier match ends no sooner
    matched = true;
    latestEnd = end;

    Bytes exponent;
    Bytes modulusBytes;
    if (const ResultCode code = utility.GetX509CertExponentAndModulus(certificate.get(), exponent, modulusBytes);
        code != kx::kOk || modulusBytes.size() > kModulusAreaSize) {
      *signatureLen = 0;
      return {code != kx::kOk ? code : kx::kCertNoMemory,
              kx::FailureText(method, "fetch modulus of X509 certificate failed")};
    }
    std::memcpy(modulus, modulusBytes.data(), modulusBytes.size());
    *modulusLen = static_cast<std::uint32_t>(modulusBytes.size());
    if (capacity < der.size()) {
      *signatureLen = 0;
      return {kx::kCertNoMemory, kx::FailureText(method, "not enough memory for storing signature")};
    }
    // Still valid while its end (compared to the second, "Z" last) lies after now.
    valid = end.compare(0, 14, now) > 0;
    if (valid) {
      std::memcpy(signature, der.data(), der.size());
      *signatureLen = static_cast<std::uint32_t>(der.size());
    } else {
      *signatureLen = 0;
    }
  }
  if (matched && valid) return {kx::kOk, {}};
  *signatureLen = 0;
  const std::string what = key == SignerKey::CommonName ? "common name" : "serialNo";
  return {matched ? kx::kCertExpired : kx::kObjectNotFound,
          kx::FailureText(method, "Can't find certificate in token when " + what + " = [" + given + "].")};
}

}  // namespace

kx::ResultCode OrbWebSocket::get_cert_modulus_by_commonName(const std::string& commonName, unsigned char* modulus,
                                                            std::uint32_t* modulusLen, unsigned char* signature,
                                                            std::uint32_t* signatureLen) {
  SignerOutcome outcome =
      FindSigner(mP11, SignerKey::CommonName, commonName, modulus, modulusLen, signature, signatureLen);
  if (outcome.code != kx::kOk) error_msg = std::move(outcome.message);
  return outcome.code;
}

kx::ResultCode OrbWebSocket::get_cert_modulus_by_serialNo(const std::string& serialNo, unsigned char* modulus,
                                                          std::uint32_t* modulusLen, unsigned char* signature,
                                                          std::uint32_t* signatureLen) {
  SignerOutcome outcome =
      FindSigner(mP11, SignerKey::SerialNumber, serialNo, modulus, modulusLen, signature, signatureLen);
  if (outcome.code != kx::kOk) error_msg = std::move(outcome.message);
  return outcome.code;
}
