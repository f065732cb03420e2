// Certificate inventory and selection: the inventory get_all_certificates, the actions
// selectCertificateBySerialNum and selectCertificateByCN, and the two signer lookups the sign
// actions use to find their certificate and its RSA modulus.
//
// None of them logs in: certificates are public objects read on the session the token wrapper
// keeps. Everything runs on the action thread (the signer lookups on the thread of their calling
// action), one request at a time; selectCertificateByCN blocks it while the choice dialog runs.
//
// Certificate names are printed by CertificateUtility in OpenSSL's name form, where characters
// above U+00FF appear as "\U" escapes and U+0080..U+00FF as single bytes: a common name from a
// request is put into that form before it is searched for, and name texts are turned back into
// UTF-8 before they go into an answer.
#include "actions/CertificateActions.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "actions/CertificateSupport.h"
#include "actions/Parameters.h"
#include "actions/TokenSession.h"
#include "crypto/CertificateUtility.h"
#include "crypto/SignatureForms.h"
#include "crypto/TokenObject.h"
#include "ui/CertificateDialog.h"
#include "ui/DialogHost.h"

namespace {

using kx::TokenSession;

using kx::Field;
using kx::ResultCode;
using Bytes = std::vector<unsigned char>;

constexpr const char* kInventoryName = "-[OrbWebSocket(ActionImplement) get_all_certificates:]";
constexpr const char* kBySerialName =
    "-[OrbWebSocket(ActionImplement) action_get_certificate_by_SN:ParameterJSON:ResponseData:]";
constexpr const char* kByCommonName =
    "-[OrbWebSocket(ActionImplement) action_get_certificate_by_CN:ParameterJSON:ResponseData:]";
constexpr const char* kSignerByNameName =
    "-[OrbWebSocket(ActionImplement) get_cert_modulus_by_commonName:modulus:modulusLen:signature:signatureLen:]";
constexpr const char* kSignerBySerialName =
    "-[OrbWebSocket(ActionImplement) get_cert_modulus_by_serialNo:modulus:modulusLen:signature:signatureLen:]";

// Handle capacities of the certificate searches.
constexpr CK_ULONG kInventoryCapacity = 30;
constexpr CK_ULONG kBySerialCapacity = 20;
constexpr CK_ULONG kByNameCapacity = 30;
constexpr CK_ULONG kSignerCapacity = 25;
// The modulus area of the signer lookups, and the longest modulus the inventory lists.
constexpr std::size_t kModulusAreaSize = 2048;
constexpr std::size_t kInventoryModulusCapacity = 2048;
// Longest serial-number request: 32 bytes.
constexpr std::size_t kMaxSerialDigits = 64;
// A common name must be shorter than this many characters.
constexpr std::size_t kMaxCommonNameChars = 64;

// Whether a certificate search failed with the module's own code (a token pulled out, a broken
// session): answered as such, not as a token without certificates. The wrapper's "nothing found"
// and "no library" keep their meaning.
bool ModuleFailed(CK_RV rv) { return rv != CKR_OK && rv != kx::kObjectNotFound && rv != kx::kLibraryNotLoaded; }

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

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
                         std::uint32_t* modulusLen, unsigned char* signature, std::uint32_t* signatureLen,
                         kx::X509Ptr* decoded, CK_OBJECT_HANDLE* object,
                         std::optional<std::vector<unsigned char>>* objectId) {
  const char* method = key == SignerKey::CommonName ? kSignerByNameName : kSignerBySerialName;
  // The certificate area's capacity as given; *signatureLen is rewritten on the way.
  const std::uint32_t capacity = signatureLen != nullptr && signature != nullptr ? *signatureLen : 0;
  if (signatureLen != nullptr) *signatureLen = 0;
  if (decoded != nullptr) decoded->reset();
  if (object != nullptr) *object = 0;
  if (modulus == nullptr || modulusLen == nullptr || signatureLen == nullptr) {
    return {kx::kCertNoMemory, kx::FailureText(method, "not enough memory for storing signature")};
  }
  const std::string now = kx::UtcNowDigits();

  CertificateUtility utility;
  bool matched = false;
  bool valid = false;
  std::string latestEnd;
  kx::CertificateScan certificates(token, kSignerCapacity, false, key == SignerKey::SerialNumber ? given : "");
  if (ModuleFailed(certificates.searched)) {
    return {certificates.searched, kx::FailureText(method, token.last_error_message())};
  }
  for (const auto& [handle, read, der, certificate, id] : certificates) {
    if (read != CKR_OK || certificate == nullptr) continue;
    // Whole names and whole numbers: "Demo User" is not "Demo User Backup", 1A2B3C4D not 1A2B3C4D00.
    const bool matches = key == SignerKey::CommonName ? kx::HasCommonName(certificate.get(), given)
                                                      : kx::HasSerialNumber(certificate.get(), given);
    if (!matches) continue;

    std::string end;
    if (const ResultCode code = utility.GetX509CertEndDate(certificate.get(), end); code != kx::kOk) {
      return {code, kx::FailureText(method, "Convert X509 to end date failed")};
    }
    if (matched && latestEnd.compare(end) >= 0) continue;  // an earlier match ends no sooner
    matched = true;
    latestEnd = end;

    Bytes exponent;
    Bytes modulusBytes;
    // An RSA key's modulus (an EC key has none: its area stays empty).
    if (const ResultCode code = kx::KeyFamilyOf(certificate.get()) == EVP_PKEY_EC
                                    ? kx::kOk
                                    : utility.GetX509CertExponentAndModulus(certificate.get(), exponent, modulusBytes);
        code != kx::kOk || modulusBytes.size() > kModulusAreaSize) {
      *signatureLen = 0;
      return {code != kx::kOk ? code : kx::kCertNoMemory,
              kx::FailureText(method, "fetch modulus of X509 certificate failed")};
    }
    if (!modulusBytes.empty()) std::memcpy(modulus, modulusBytes.data(), modulusBytes.size());
    *modulusLen = static_cast<std::uint32_t>(modulusBytes.size());
    if (capacity < der.size()) {
      *signatureLen = 0;
      return {kx::kCertNoMemory, kx::FailureText(method, "not enough memory for storing signature")};
    }
    // Still valid while its end (compared to the second, "Z" last) lies after now.
    valid = end.compare(0, 14, now) > 0;
    if (decoded != nullptr) decoded->reset();
    if (object != nullptr) *object = 0;
    if (valid) {
      std::memcpy(signature, der.data(), der.size());
      *signatureLen = static_cast<std::uint32_t>(der.size());
      if (decoded != nullptr && X509_up_ref(certificate.get()) == 1) decoded->reset(certificate.get());
      if (object != nullptr) *object = handle;
      if (objectId != nullptr) *objectId = id;
    } else {
      *signatureLen = 0;
    }
  }
  if (matched && valid) return {kx::kOk, {}};
  *signatureLen = 0;
  if (decoded != nullptr) decoded->reset();
  if (object != nullptr) *object = 0;
  const std::string what = key == SignerKey::CommonName ? "common name" : "serialNo";
  return {matched ? kx::kCertExpired : kx::kObjectNotFound,
          kx::FailureText(method, "Can't find certificate in token when " + what + " = [" + given + "].")};
}

}  // namespace

kx::ResultCode kx::get_cert_modulus_by_commonName(TokenSession& session, const std::string& commonName,
                                                  unsigned char* modulus, std::uint32_t* modulusLen,
                                                  unsigned char* signature, std::uint32_t* signatureLen,
                                                  std::string& message, X509Ptr* decoded, CK_OBJECT_HANDLE* object,
                                                  std::optional<std::vector<unsigned char>>* id) {
  SignerOutcome outcome = FindSigner(session.token(), SignerKey::CommonName, commonName, modulus, modulusLen, signature,
                                     signatureLen, decoded, object, id);
  if (outcome.code != kx::kOk) message = std::move(outcome.message);
  return outcome.code;
}

kx::ResultCode kx::get_cert_modulus_by_serialNo(TokenSession& session, const std::string& serialNo,
                                                unsigned char* modulus, std::uint32_t* modulusLen,
                                                unsigned char* signature, std::uint32_t* signatureLen,
                                                std::string& message, X509Ptr* decoded, CK_OBJECT_HANDLE* object,
                                                std::optional<std::vector<unsigned char>>* id) {
  SignerOutcome outcome = FindSigner(session.token(), SignerKey::SerialNumber, serialNo, modulus, modulusLen, signature,
                                     signatureLen, decoded, object, id);
  if (outcome.code != kx::kOk) message = std::move(outcome.message);
  return outcome.code;
}

// ---- Inventory ----------------------------------------------------------------------------------

kx::ResultCode kx::get_all_certificates(TokenSession& session, std::vector<TokenObject>& list, std::string& message) {
  CertificateUtility utility;
  ResultCode result = kx::kOk;
  bool appended = false;
  kx::CertificateScan certificates(session.token(), kInventoryCapacity, false);
  if (ModuleFailed(certificates.searched)) {
    message = kx::FailureText(kInventoryName, session.token().last_error_message());
    return certificates.searched;
  }
  for (const auto& [handle, read, der, certificate, id] : certificates) {
    if (read != CKR_OK) {
      message = kx::FailureText(kInventoryName, session.token().last_error_message());
      result = read;
      continue;
    }
    if (certificate == nullptr) {
      message = kx::FailureText(kInventoryName, "Can't decode certificate");
      result = kx::kCertReadFailed;
      continue;
    }
    // Every field of the certificate must read, or it is left out (the text and code of the first
    // that does not are the answer when none is listed); the record keeps what the queries use.
    TokenObject record;
    record.certificateHandle = handle;
    record.der = der;
    record.id = id;

    std::string subject;
    std::string commonName;
    if (const ResultCode code = utility.GetX509CertSubjectString(certificate.get(), &subject, &commonName);
        code != kx::kOk) {
      message = kx::FailureText(kInventoryName, "Convert X509 to subject failed");
      result = code;
      continue;
    }
    record.subject = kx::PrintedNameToUtf8(subject);
    record.commonName = kx::NameValueToUtf8(commonName);

    std::string issuer;
    if (const ResultCode code = utility.GetX509CertIssuerString(certificate.get(), issuer); code != kx::kOk) {
      message = kx::FailureText(kInventoryName, "Convert X509 to issuser failed");
      return code;
    }
    if (kx::Base64Line(der).empty()) {
      message = kx::FailureText(kInventoryName, "Can't convert certificate from binary to Base64.");
      return kx::kCertNoMemory;
    }

    std::string end;
    if (const ResultCode code = utility.GetX509CertEndDate(certificate.get(), end); code != kx::kOk) {
      message = kx::FailureText(kInventoryName, "Convert X509 to end date failed");
      result = code;
      continue;
    }
    record.endDate = end;
    std::string start;
    if (const ResultCode code = utility.GetX509CertBeginDate(certificate.get(), start); code != kx::kOk) {
      message = kx::FailureText(kInventoryName, "Convert X509 to start date failed");
      result = code;
      continue;
    }

    std::string serial;
    if (const ResultCode code = utility.GetX509CertSerialNumberString(certificate.get(), serial); code != kx::kOk) {
      message = kx::FailureText(kInventoryName, "Convert X509 to serial number failed");
      return code;
    }

    // An RSA key's modulus must read and fit; an EC key is listed with its public point.
    Bytes exponent;
    Bytes modulus;
    if (const ResultCode code = kx::KeyFamilyOf(certificate.get()) == EVP_PKEY_EC
                                    ? kx::kOk
                                    : utility.GetX509CertExponentAndModulus(certificate.get(), exponent, modulus);
        code != kx::kOk || modulus.size() > kInventoryModulusCapacity) {
      message = kx::FailureText(kInventoryName, "fetch modulus of X509 certificate failed");
      result = code != kx::kOk ? code : kx::kCertPublicKeyFailed;
      continue;
    }

    list.push_back(std::move(record));
    appended = true;
  }
  // A certificate left out does not hide the others: once one is listed, the inventory succeeds
  // whatever order the token lists them in.
  return appended ? kx::kOk : result;
}

// ---- selectCertificateBySerialNum -------------------------------------------------------------------

kx::ActionOutcome kx::action_get_certificate_by_SN(TokenSession& session, const ActionRequest& request) {
  ActionOutcome outcome;
  const nlohmann::json& params = request.params;
  ResultCode error_code = kOk;
  std::string error_msg;

  std::string serialText;
  const Field field = kx::ReadText(params, "serialNumber", serialText);
  if (!params.is_object() || field == Field::WrongType) {
    outcome.status = 400;
  } else if (field == Field::Absent || serialText.empty()) {
    error_msg = kx::FailureText(kBySerialName, "Parameter failed, serialNumber is NULL");
    error_code = kx::kMissingQueryKey;
  } else if (serialText.size() > kMaxSerialDigits) {
    error_msg = kx::FailureText(kBySerialName, "Parameter failed, serialNumber is too long");
    error_code = kx::kMissingQueryKey;
  } else if (serialText.size() % 2 != 0 || !std::all_of(serialText.begin(), serialText.end(), IsHexDigit)) {
    error_msg = kx::FailureText(kBySerialName, "Parameter failed, serialNumber is not hexadecimal");
    error_code = kx::kMissingQueryKey;
  } else {
    kx::CertificateScan certificates(session.token(), kBySerialCapacity, true, serialText);
    if (certificates.searched != CKR_OK) {
      error_msg = kx::FailureText(kBySerialName, session.token().last_error_message());
      error_code = certificates.searched;
    } else {
      CertificateUtility utility;
      bool found = false;
      for (const auto& [handle, read, der, certificate, id] : certificates) {
        if (read != CKR_OK) {
          error_msg = kx::FailureText(kBySerialName, "Get certificate from token failed");
          error_code = read;
          break;
        }
        if (certificate == nullptr) continue;  // not a certificate: the search goes on
        // The serial number as a whole integer: 1A2B3C4D is neither 1A2B3C4D00 nor 1A2B3C4DFFFFFFFF.
        if (!kx::HasSerialNumber(certificate.get(), serialText)) continue;
        found = true;
        std::string start;
        std::string end;
        if (const ResultCode code = utility.GetX509CertBeginDate(certificate.get(), start); code != kx::kOk) {
          error_msg = kx::FailureText(kBySerialName, "Convert X509 to start date failed");
          error_code = code;
        } else if (const ResultCode endCode = utility.GetX509CertEndDate(certificate.get(), end); endCode != kx::kOk) {
          error_msg = kx::FailureText(kBySerialName, "Convert X509 to end date failed");
          error_code = endCode;
        } else if (const std::string base64 = kx::Base64Line(der); base64.empty()) {
          error_msg = kx::FailureText(kBySerialName, "Can't convert certificate from binary to Base64.");
          error_code = kx::kCertNoMemory;
        } else {
          outcome.result = {{"certificate", base64}, {"StartDate", start}, {"EndDate", end}};
        }
        break;
      }
      if (!found && error_code == kx::kOk) {
        error_msg = kx::FailureText(kBySerialName, "Can't find certificate in token.");
        error_code = kx::kObjectNotFound;
      }
    }
  }
  return Finished(std::move(outcome), error_code, error_code != kx::kOk ? error_msg : std::string());
}

// ---- selectCertificateByCN ----------------------------------------------------------------------

kx::ActionOutcome kx::action_get_certificate_by_CN(TokenSession& session, const ActionRequest& request) {
  ActionOutcome outcome;
  const nlohmann::json& params = request.params;
  ResultCode error_code = kOk;
  std::string error_msg;
  nlohmann::json matches = nlohmann::json::array();

  std::string commonName;
  bool certValid = false;
  bool multiCerts = false;
  const Field field = kx::ReadText(params, "commonName", commonName);
  if (!params.is_object() || field == Field::WrongType ||
      kx::ReadFlag(params, "certValid", certValid) == Field::WrongType ||
      kx::ReadFlag(params, "multiCerts", multiCerts) == Field::WrongType) {
    outcome.status = 400;
    return Finished(std::move(outcome), error_code, {});
  }
  if (field == Field::Absent || commonName.empty()) {
    error_msg = kx::FailureText(kByCommonName, "Parameter failed, common_name is NULL");
    error_code = kx::kMissingQueryKey;
  } else if (kx::CharacterCount(commonName) >= kMaxCommonNameChars) {
    error_msg = kx::FailureText(kByCommonName, "Parameter failed, common_name is too long");
    error_code = kx::kMissingQueryKey;
  }
  if (error_code != kx::kOk) {
    return Finished(std::move(outcome), error_code, error_msg);
  }

  const std::string now = certValid ? kx::UtcNowDigits() : std::string();
  CertificateUtility utility;
  bool found = false;
  bool expired = false;
  std::string latestEnd;
  const auto fail = [&](ResultCode code) {
    error_msg = kx::FailureText(kByCommonName, "Get certificate from token failed");
    error_code = code;
  };
  if (!session.libLoaded() || !session.token().library_loaded()) {
    // No module (none loaded yet, or unloaded by Close): answered as every other action answers
    // it, not as a certificate not found.
    return Finished(std::move(outcome), kx::kLibraryNotLoaded, {});
  }
  kx::CertificateScan certificates(session.token(), kByNameCapacity, true);
  if (ModuleFailed(certificates.searched)) {
    error_msg = kx::FailureText(kByCommonName, session.token().last_error_message());
    error_code = certificates.searched;
  }
  for (const auto& [handle, read, der, certificate, id] : certificates) {
    if (read != CKR_OK) {
      fail(read);
      break;
    }
    if (certificate == nullptr) continue;  // not a certificate: the search goes on
    std::string subject;
    if (const ResultCode code = utility.GetX509CertSubjectString(certificate.get(), &subject); code != kx::kOk) {
      fail(code);
      break;
    }
    if (!kx::HasCommonName(certificate.get(), commonName)) continue;  // the common name whole
    std::string end;
    if (const ResultCode code = utility.GetX509CertEndDate(certificate.get(), end); code != kx::kOk) {
      fail(code);
      break;
    }
    if (latestEnd.size() >= 14 && end.compare(latestEnd) <= 0) {
      // Not later than the latest match so far: only a list of all matches wants it.
      found = true;
      if (!multiCerts) continue;
    } else {
      latestEnd = end;
    }
    std::string start;
    std::string issuer;
    std::string serial;
    ResultCode code = utility.GetX509CertBeginDate(certificate.get(), start);
    if (code == kx::kOk) code = utility.GetX509CertIssuerString(certificate.get(), issuer);
    if (code == kx::kOk) code = utility.GetX509CertSerialNumberString(certificate.get(), serial);
    const std::string base64 = code == kx::kOk ? kx::Base64Line(der) : std::string();
    if (code == kx::kOk && base64.empty()) code = kx::kCertNoMemory;
    if (code != kx::kOk) {
      fail(code);
      break;
    }
    if (certValid) {
      expired = true;
      // The end's final "Z" makes a text equal to the second compare greater: not yet expired.
      if (now.compare(end) > 0) {
        found = true;
        continue;
      }
      expired = false;
    }
    nlohmann::json entry = {{"certificate", base64},
                            {"IssuerName", kx::PrintedNameToUtf8(issuer)},
                            {"Subject", kx::PrintedNameToUtf8(subject)},
                            {"SerialNumber", serial},
                            {"StartDate", start},
                            {"EndDate", end}};
    if (multiCerts) {
      matches.push_back(std::move(entry));
    } else {
      outcome.result = std::move(entry);
    }
    found = true;
  }

  if (error_code == kx::kOk) {
    if (!found) {
      error_msg = kx::FailureText(kByCommonName, "Can't find certificate in token.");
      error_code = kx::kObjectNotFound;
    } else if (!multiCerts || matches.empty()) {
      error_code = expired ? kx::kCertExpired : kx::kOk;
    } else if (matches.size() == 1) {
      outcome.result = matches.front();
    } else {
      std::vector<kx::CertificateRow> rows;
      for (const nlohmann::json& entry : matches) {
        const std::string& subject = entry["Subject"].get_ref<const std::string&>();
        const std::size_t cn = subject.find("CN=");
        kx::CertificateRow row;
        row.CommonName = cn == std::string::npos ? subject : subject.substr(cn + 3);
        row.issuername = entry["IssuerName"].get<std::string>();
        row.serialnumber = entry["SerialNumber"].get<std::string>();
        row.start_date = entry["StartDate"].get<std::string>();
        row.end_date = entry["EndDate"].get<std::string>();
        rows.push_back(std::move(row));
      }
      SelectCertificationController dialog;
      dialog.setData(std::move(rows));
      request.dialogs.ShowWindowWithController(dialog);
      if (dialog.windowEvent() == WindowEventOK && dialog.mSelectedIndex >= 0 &&
          static_cast<std::size_t>(dialog.mSelectedIndex) < matches.size()) {
        outcome.result = matches[static_cast<std::size_t>(dialog.mSelectedIndex)];
      } else {
        error_code = kx::kCancelled;
      }
    }
  }
  return Finished(std::move(outcome), error_code, error_code == kx::kCancelled ? std::string() : error_msg);
}
