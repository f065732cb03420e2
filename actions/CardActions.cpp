// Card provisioning actions: a fixed layout of labelled objects on the token.
//
//   label            class         written by   content
//   "EOICARDSN"      data          setCardSN    serial number + one zero byte
//   "EOI2SID1"       data          makeCard     user id + one zero byte
//   "EOI2SID2"       data          makeCard     organisation id + one zero byte
//   "TWCA.pubkey"    public key    makeCard     RSA 2048
//   "TWCA.prikey"    private key   makeCard     its private key
//   "BALTCA.pubkey"  public key    other tools  used when the TWCA key pair is absent
//   "BALTCA.prikey"  private key   other tools  (makeCard deletes both BALTCA keys)
//   "EOI2Cert"       data          LoadCertB64  certificate DER + one zero byte
//   "EOI2Cert"       certificate   LoadCertB64  the same certificate
//
// Data objects carry the application name. The trailing zero byte is part of each stored value:
// servers and existing cards rely on the exact bytes, so the readers that take the whole value
// (getSID, MakeRequestCertB64) keep it, and getCardSN reads up to it.
//
// setCardSN, makeCard, MakeRequestCertB64 and LoadCertB64 log in first (LogInForAction); the
// readers use the session as it is. The writers go through CardWrite (actions/CardWrites.h): a cut
// at any step leaves one whole generation under the labels, and every card action first finishes
// or undoes what a cut write left. A failed step names itself and, before the write's commit,
// leaves the token as it was.
#include "actions/CardActions.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "actions/CardWrites.h"
#include "actions/Parameters.h"
#include "actions/TokenRequests.h"
#include "actions/TokenSession.h"
#include "base/Text.h"
#include "crypto/CertificateUtility.h"
#include "crypto/OpenSslPtr.h"
#include "crypto/PemLines.h"
#include "kx_version.h"

namespace {

using kx::TokenSession;

using kx::Field;
using kx::ResultCode;

using kx::kBaltcaPrivateLabel;
using kx::kBaltcaPublicLabel;
using kx::kCardSerialLabel;
using kx::kCertificateLabel;
using kx::kOrganizationIdLabel;
using kx::kTwcaPrivateLabel;
using kx::kTwcaPublicLabel;
using kx::kUserIdLabel;
// Application of the data objects; the certificate's data object names the service itself.
constexpr std::string_view kBundleName = KX_APPLICATION_NAME;
constexpr std::string_view kCertificateApplication = "KestoXHRService";
constexpr CK_ULONG kCardKeyBits = 2048;
// Work area of the certificate that LoadCertB64 takes out of the bundle (PEM text).
constexpr std::size_t kCertificatePemCapacity = 15360;
// Room for the CKA_ID of a key.
constexpr CK_ULONG kKeyIdCapacity = 256;

constexpr const char* kMakeCardMethod = "-[OrbWebSocket(ActionImplement) action_make_card:ParameterJSON:ResponseData:]";
constexpr const char* kSetCardSnMethod =
    "-[OrbWebSocket(ActionImplement) action_set_eoi_serial_number:ParameterJSON:ResponseData:]";
constexpr const char* kCreateCsrMethod = "-[OrbWebSocket(ActionImplement) action_create_csr:ResponseData:]";
constexpr const char* kImportCertMethod =
    "-[OrbWebSocket(ActionImplement) action_import_cert:ParameterJSON:ResponseData:]";

CK_ULONG Length(std::string_view text) { return static_cast<CK_ULONG>(text.size()); }

// A stored value: the text's bytes followed by one zero byte.
std::string WithZeroByte(std::string_view text) {
  std::string value(text);
  value.push_back('\0');
  return value;
}

// A required text parameter: present, a string, not empty, and without a NUL character (the card
// stores each value with a zero byte after it, which a reader takes as its end).
bool ReadRequired(const nlohmann::json& params, std::string_view key, std::string& out) {
  return kx::ReadText(params, key, out) == Field::Present && !out.empty() && out.find('\0') == std::string::npos;
}

// The whole value of the data object with `label`.
ResultCode ReadDataValue(OrbPKCS11Utility& token, std::string_view label, std::string& value) {
  CK_OBJECT_HANDLE handle = 0;
  CK_ULONG found = 0;
  ResultCode code = token.find_data_object_by_label(kx::AsBytes(label), Length(label), &handle, &found);
  if (code == kx::kOk && found == 0) code = kx::kObjectNotFound;
  if (code != kx::kOk) return code;
  unsigned char* bytes = nullptr;
  CK_ULONG length = 0;
  code = token.get_object_value_by_handle(handle, &bytes, &length);
  if (code == kx::kOk) value.assign(reinterpret_cast<const char*>(bytes), length);
  return code;
}

// The card actions' login; once logged in, what a cut write left is finished or undone.
ResultCode LogInAndRecover(TokenSession& session, DialogHost& dialogs, const char* method, std::string& message) {
  const ResultCode code = kx::LogInForAction(session, dialogs, kx::DialogLogin::IfWindowLogin, method, message);
  if (code == kx::kOk) kx::RecoverCardWrites(session.token());
  return code;
}

// Finds an object by label; when the first label is not on the token, by the second.
// `usedFirst` tells which one was found.
template <class Find>
ResultCode FindEitherLabel(Find find, std::string_view first, std::string_view second, CK_OBJECT_HANDLE& handle,
                           bool* usedFirst = nullptr) {
  CK_ULONG found = 0;
  ResultCode code = find(kx::AsBytes(first), Length(first), &handle, &found);
  if (usedFirst != nullptr) *usedFirst = code == kx::kOk;
  if (code == kx::kObjectNotFound) code = find(kx::AsBytes(second), Length(second), &handle, &found);
  if (code == kx::kOk && found == 0) code = kx::kObjectNotFound;
  return code;
}

}  // namespace

// ---- getCardSN ----------------------------------------------------------------------------------

kx::ActionOutcome kx::action_get_eoi_serial_number(TokenSession& session, const ActionRequest& /*request*/) {
  ActionOutcome outcome;
  ResultCode error_code = kOk;
  std::string message;
  std::string value;
  kx::RecoverCardWrites(session.token());
  error_code = ReadDataValue(session.token(), kCardSerialLabel, value);
  if (error_code == kx::kOk) {
    outcome.result = value.substr(0, value.find('\0'));
  } else {
    message = session.token().last_error_message();
  }
  return Finished(std::move(outcome), error_code, message);
}

// ---- setCardSN ----------------------------------------------------------------------------------

kx::ActionOutcome kx::action_set_eoi_serial_number(TokenSession& session, const ActionRequest& request) {
  ActionOutcome outcome;
  const nlohmann::json& params = request.params;
  ResultCode error_code = kOk;
  std::string message;
  std::string serial;
  if (!ReadRequired(params, "serial_number", serial)) {
    outcome.status = 400;
  } else if ((error_code = LogInAndRecover(session, request.dialogs, kSetCardSnMethod, message)) == kx::kOk) {
    kx::CardWrite write(session.token(), kx::kCardSerialWrite, kSetCardSnMethod, message);
    write.CreateData("create data object \"EOICARDSN\"", kCardSerialLabel, WithZeroByte(serial),
                     std::string(kBundleName));
    error_code = write.Run();
  }
  return Finished(std::move(outcome), error_code, message);
}

// ---- makeCard -----------------------------------------------------------------------------------

kx::ActionOutcome kx::action_make_card(TokenSession& session, const ActionRequest& request) {
  ActionOutcome outcome;
  const nlohmann::json& params = request.params;
  ResultCode error_code = kOk;
  std::string message;
  std::string userId;
  std::string organizationId;
  if (!ReadRequired(params, "user_id", userId) || !ReadRequired(params, "organization_id", organizationId)) {
    outcome.status = 400;
  } else if ((error_code = kx::CheckRequestSubject(WithZeroByte(userId), WithZeroByte(organizationId), message)) !=
             kx::kOk) {
    // MakeRequestCertB64 makes the card's request of the stored values (zero bytes included): a
    // value it can never carry is refused before the old card is touched.
  } else if ((error_code = LogInAndRecover(session, request.dialogs, kMakeCardMethod, message)) == kx::kOk) {
    // The new key pair's ID is chosen while the old keys still hold theirs.
    std::string keyId;
    kx::CardWrite write(session.token(), kx::kCardLayoutWrite, kMakeCardMethod, message);
    write.CreateData("create data object \"EOI2SID1\"", kUserIdLabel, WithZeroByte(userId), std::string(kBundleName))
        .CreateData("create data object \"EOI2SID2\"", kOrganizationIdLabel, WithZeroByte(organizationId),
                    std::string(kBundleName))
        .Create("choose key pair ID",
                [&](const kx::CardWrite::LabelFor&) {
                  std::string ignored;
                  return kx::NewKeyId(session.token(), keyId, ignored);
                })
        .Create("generate key pair \"TWCA.pubkey\"/\"TWCA.prikey\"", [&](const kx::CardWrite::LabelFor& labelFor) {
          const std::string publicLabel = labelFor(kTwcaPublicLabel);
          const std::string privateLabel = labelFor(kTwcaPrivateLabel);
          return session.token().create_rsa_keypair(kx::AsBytes(publicLabel), Length(publicLabel),
                                                    kx::AsBytes(privateLabel), Length(privateLabel), kx::AsBytes(keyId),
                                                    Length(keyId), kCardKeyBits);
        });
    error_code = write.Run();
  }
  return Finished(std::move(outcome), error_code, message);
}

// ---- MakeRequestCertB64 -------------------------------------------------------------------------

kx::ActionOutcome kx::action_create_csr(TokenSession& session, const ActionRequest& request) {
  ActionOutcome outcome;
  ResultCode error_code = kOk;
  std::string message;
  std::string userId;
  std::string organizationId;
  CK_OBJECT_HANDLE publicKey = 0;
  CK_OBJECT_HANDLE privateKey = 0;
  bool twca = false;
  auto findPublic = [&session](const unsigned char* l, CK_ULONG n, CK_OBJECT_HANDLE* h, CK_ULONG* f) {
    return session.token().find_public_key_by_label(l, n, h, f);
  };
  if ((error_code = LogInAndRecover(session, request.dialogs, kCreateCsrMethod, message)) != kx::kOk) {
    // message set by the login step
  } else if ((error_code = ReadDataValue(session.token(), kUserIdLabel, userId)) != kx::kOk ||
             (error_code = ReadDataValue(session.token(), kOrganizationIdLabel, organizationId)) != kx::kOk ||
             (error_code = FindEitherLabel(findPublic, kTwcaPublicLabel, kBaltcaPublicLabel, publicKey, &twca)) !=
                 kx::kOk) {
    message = session.token().last_error_message();
  } else {
    // The private key of the same family as the public key found.
    const std::string_view privateLabel = twca ? kTwcaPrivateLabel : kBaltcaPrivateLabel;
    CK_ULONG found = 0;
    error_code =
        session.token().find_private_key_by_label(kx::AsBytes(privateLabel), Length(privateLabel), &privateKey, &found);
    if (error_code != kx::kOk) {
      message = session.token().last_error_message();
    } else {
      // The whole stored values, their zero bytes included, make the subject.
      std::string body;
      error_code = kx::MakeTokenRequest(session.token(), publicKey, privateKey, userId, organizationId, body, message);
      if (error_code == kx::kOk) outcome.result = body;
    }
  }
  return Finished(std::move(outcome), error_code, message);
}

// ---- LoadCertB64 --------------------------------------------------------------------------------

kx::ActionOutcome kx::action_import_cert(TokenSession& session, const ActionRequest& request) {
  ActionOutcome outcome;
  const nlohmann::json& params = request.params;
  ResultCode error_code = kOk;
  std::string message;
  std::string certificate;
  if (!ReadRequired(params, "certificate", certificate)) {
    outcome.status = 400;
    return Finished(std::move(outcome), error_code, message);
  }
  std::string bundle = certificate;
  if (bundle.find(std::string(kx::kPemPkcs7.begin) + '\n') == std::string::npos) {
    std::erase(bundle, '\n');
    bundle = kx::PemText(kx::kPemPkcs7, bundle);
  }

  CK_OBJECT_HANDLE privateKey = 0;
  unsigned char* modulus = nullptr;
  CK_ULONG modulusLength = 0;
  auto findPrivate = [&session](const unsigned char* l, CK_ULONG n, CK_OBJECT_HANDLE* h, CK_ULONG* f) {
    return session.token().find_private_key_by_label(l, n, h, f);
  };
  if ((error_code = LogInAndRecover(session, request.dialogs, kImportCertMethod, message)) != kx::kOk) {
    // message set by the login step
  } else if ((error_code = FindEitherLabel(findPrivate, kTwcaPrivateLabel, kBaltcaPrivateLabel, privateKey)) !=
                 kx::kOk ||
             (error_code = session.token().get_private_key_modulus_by_handle(privateKey, &modulus, &modulusLength)) !=
                 kx::kOk) {
    message = session.token().last_error_message();
  } else {
    CertificateUtility certificates;
    std::string pem;
    kx::X509Ptr x509;
    CertificateUtility::Bytes subject;
    error_code =
        certificates.ConvertCertPKCS7ToX509PEM(kx::AsBytes(bundle), bundle.size(), modulus, modulusLength, pem);
    if (error_code != kx::kOk) {
      message = certificates.GetErrorMsg();
    } else if (pem.size() >= kCertificatePemCapacity) {
      // Refused whole, before the stored certificate is touched.
      error_code = kx::kCertNoMemory;
      message = "[" + std::string(kImportCertMethod) + "] Certificate PEM is longer than " +
                std::to_string(kCertificatePemCapacity - 1) + " bytes.";
    } else {
      kx::BioPtr input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
      x509.reset(input != nullptr ? PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr) : nullptr);
      if (x509 == nullptr) {
        error_code = kx::kCertReadFailed;
        message = "[" + std::string(kImportCertMethod) + "] PEM_read_bio_X509 error.";
      } else if ((error_code = certificates.GetX509CertSubjectDER(x509.get(), subject)) != kx::kOk) {
        message = certificates.GetErrorMsg();
      }
    }
    const int derLength = error_code == kx::kOk ? i2d_X509(x509.get(), nullptr) : 0;
    if (error_code == kx::kOk && derLength <= 0) error_code = kx::kCertEmpty;  // sent without a message
    if (error_code == kx::kOk) {
      // Zero-filled and one byte longer: the data object keeps the zero byte after the DER.
      std::vector<unsigned char> der(static_cast<std::size_t>(derLength) + 1, 0);
      unsigned char* cursor = der.data();
      i2d_X509(x509.get(), &cursor);
      const std::string_view derWithZero(reinterpret_cast<const char*>(der.data()), der.size());
      // The certificate object takes the ID of its private key, which pairs the two.
      std::vector<unsigned char> keyId(kKeyIdCapacity, 0);
      CK_ATTRIBUTE idAttribute{CKA_ID, keyId.data(), kKeyIdCapacity};
      error_code = session.token().get_attributes_by_handle(privateKey, &idAttribute, 1);
      if (error_code != kx::kOk) {
        message = "[" + std::string(kImportCertMethod) +
                  "] read the ID of the private key failed: " + std::string(session.token().last_error_message());
      } else {
        keyId.resize(std::min<CK_ULONG>(idAttribute.ulValueLen, kKeyIdCapacity));
        kx::CardWrite write(session.token(), kx::kCardCertificateWrite, kImportCertMethod, message);
        write
            .CreateData("create data object \"EOI2Cert\"", kCertificateLabel, std::string(derWithZero),
                        std::string(kCertificateApplication))
            .Create("create certificate \"EOI2Cert\"", [&](const kx::CardWrite::LabelFor& labelFor) {
              const std::string label = labelFor(kCertificateLabel);
              return session.token().create_certificate(
                  kx::AsBytes(label), Length(label), subject.data(), static_cast<CK_ULONG>(subject.size()), der.data(),
                  static_cast<CK_ULONG>(derLength), keyId.data(), static_cast<CK_ULONG>(keyId.size()));
            });
        error_code = write.Run();
      }
    }
  }
  return Finished(std::move(outcome), error_code, message);
}

// ---- GetCertSN ----------------------------------------------------------------------------------

kx::ActionOutcome kx::action_get_cert_serial_number(TokenSession& session, const ActionRequest& /*request*/) {
  ActionOutcome outcome;
  ResultCode error_code = kOk;
  std::string message;
  CK_OBJECT_HANDLE handle = 0;
  unsigned char* value = nullptr;
  CK_ULONG length = 0;
  CK_ULONG found = 0;
  kx::RecoverCardWrites(session.token());
  // The data object first; the certificate object with the same label when it is absent.
  error_code = session.token().find_data_object_by_label(kx::AsBytes(kCertificateLabel), Length(kCertificateLabel),
                                                         &handle, &found);
  if (error_code == kx::kObjectNotFound)
    error_code = session.token().find_certificate_by_label(kx::AsBytes(kCertificateLabel), Length(kCertificateLabel),
                                                           &handle, &found);
  if (error_code == kx::kOk) error_code = session.token().get_object_value_by_handle(handle, &value, &length);
  if (error_code != kx::kOk) {
    message = session.token().last_error_message();
  } else {
    // Bytes after the certificate (the stored zero byte) are ignored.
    const unsigned char* cursor = value;
    kx::X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(length)));
    CertificateUtility certificates;
    std::string serial;
    if (certificate == nullptr) {
      error_code = kx::kCertDecodeFailed;  // sent without a message
    } else if ((error_code = certificates.GetX509CertSerialNumberString(certificate.get(), serial)) != kx::kOk) {
      message = certificates.GetErrorMsg();
    } else {
      outcome.result = serial;
    }
  }
  return Finished(std::move(outcome), error_code, message);
}

// ---- getSID -------------------------------------------------------------------------------------

kx::ActionOutcome kx::action_get_sid(TokenSession& session, const ActionRequest& /*request*/) {
  ActionOutcome outcome;
  ResultCode error_code = kOk;
  std::string message;
  std::string userId;
  std::string organizationId;
  kx::RecoverCardWrites(session.token());
  if ((error_code = ReadDataValue(session.token(), kUserIdLabel, userId)) != kx::kOk ||
      (error_code = ReadDataValue(session.token(), kOrganizationIdLabel, organizationId)) != kx::kOk) {
    message = session.token().last_error_message();
  } else {
    // The whole stored values, each with its zero byte.
    outcome.result = {{"sid1", userId}, {"sid2", organizationId}};
  }
  return Finished(std::move(outcome), error_code, message);
}
