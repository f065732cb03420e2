// Sign and SignPKCS7: signing texts with the private key of a certificate on the token.
//
// Both actions go through the same steps, written once here: reading the request, the optional
// remove-and-insert of the token (with its watcher), the login (cached PIN, the keypad with its
// login callback, or CheckPassword's login dialog), the signer certificate and its private key,
// and the sign task, run on the action thread or beside the progress dialog. They differ only in
// what the task makes of one text: a raw signature as upper-case hexadecimal (Sign: PKCS#1 v1.5
// over the DigestInfo for an RSA key, the DER ECDSA-Sig-Value of the digest for an EC key), or a
// PKCS#7 signed-data embedding the text and the certificate as one line of Base64 (SignPKCS7).
// The hash is the request's "hash" (SHA-256 unless it names SHA-384 or SHA-512); the key's type,
// read from the signer's certificate, decides the mechanism.
//
// SignDigest and Authenticate take the same steps for one digest: a digest a server made, or the
// digest of a sign-in (hash(origin) || hash(nonce), answered as a Web eID authentication token).
// With no certificate named the person chooses one, and the PIN dialog says what the PIN is for.
//
// Threads: the handler runs on the action thread. The replug watcher and the sign task (with the
// progress dialog) run on threads of their own while the action thread waits; the keypad's login
// callback runs on the GUI thread while the action thread waits. So the token wrapper is used by
// one thread at a time; after a cancelled progress dialog the task may still finish its current
// text, and every later request waits for it (TokenSession::WaitForSignTask).
//
// PINs are passed to the token as their UTF-8 bytes with the byte count and never logged.
#include "actions/SignActions.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "actions/AuditTrail.h"
#include "actions/CertificateActions.h"
#include "actions/CertificateSupport.h"
#include "actions/LibraryActions.h"
#include "actions/Parameters.h"
#include "actions/TokenSession.h"
#include "base/Hex.h"
#include "base/ServiceLog.h"
#include "crypto/CertificateUtility.h"
#include "crypto/PKCS7Encoder.h"
#include "crypto/SignatureForms.h"
#include "kx_version.h"
#include "ui/CertificateDialog.h"
#include "ui/DialogHost.h"
#include "ui/KeypadDialogs.h"
#include "ui/PinDialogs.h"
#include "ui/ProgressDialogs.h"
#include "ui/Randomness.h"

namespace {

using kx::TokenSession;

using namespace std::chrono_literals;
using kx::Field;
using kx::ResultCode;

constexpr const char* kSignName = "-[OrbWebSocket(ActionImplement) action_sign:ParameterJSON:ResponseData:]";
constexpr const char* kSignPkcs7Name = "-[OrbWebSocket(ActionImplement) action_sign_pkcs7:ParameterJSON:ResponseData:]";

// Working areas of one request.
constexpr std::uint32_t kModulusCapacity = 2048;
constexpr std::uint32_t kCertificateCapacity = 9068;
constexpr CK_ULONG kSignatureCapacity = 256;

// How long the finished progress dialog stays before it is released.
constexpr auto kProgressReleasePause = 500ms;

enum class SignForm { RawHex, Pkcs7Base64 };

// The request of either action, read through the parameter readers.
struct SignRequest {
  std::string commonName;
  std::string serialNo;
  bool intervene = false;
  bool enableGRD = false;
  bool PWDCache = false;
  bool signingDialog = false;
  bool cades = false;     // SignPKCS7: ESS signing-certificate-v2 among the signed attributes
  bool detached = false;  // SignPKCS7: the content left out
  kx::HashChoice hash = kx::HashChoice::Sha256;
  std::vector<std::string> texts;
};

enum class RequestCheck { Usable, NoTexts, Refused, TooMany };

// Reads the options that choose the signer and how the PIN is asked; false when one has another
// JSON type than its table gives.
bool ReadSignerOptions(const nlohmann::json& params, SignRequest& request) {
  return params.is_object() && kx::ReadText(params, "commonName", request.commonName) != Field::WrongType &&
         kx::ReadText(params, "serialNo", request.serialNo) != Field::WrongType &&
         kx::ReadFlag(params, "intervene", request.intervene) != Field::WrongType &&
         kx::ReadFlag(params, "enableGRD", request.enableGRD) != Field::WrongType &&
         kx::ReadFlag(params, "PWDCache", request.PWDCache) != Field::WrongType;
}

// Reads the options and the texts. Options of another JSON type than their table gives, a "data"
// that is not an array and items that are not strings refuse the whole request; more than
// `maxTexts` texts are too many.
RequestCheck ReadSignRequest(const nlohmann::json& params, std::size_t maxTexts, SignRequest& request) {
  if (!ReadSignerOptions(params, request) ||
      kx::ReadFlag(params, "signingDialog", request.signingDialog) == Field::WrongType ||
      kx::ReadFlag(params, "cades", request.cades) == Field::WrongType ||
      kx::ReadFlag(params, "detached", request.detached) == Field::WrongType) {
    return RequestCheck::Refused;
  }
  std::string hash;
  if (const Field field = kx::ReadText(params, "hash", hash); field == Field::WrongType) {
    return RequestCheck::Refused;
  } else if (field == Field::Present) {
    const std::optional<kx::HashChoice> chosen = kx::HashNamed(hash);
    if (!chosen) return RequestCheck::Refused;
    request.hash = *chosen;
  }
  const auto data = params.find("data");
  if (data == params.end() || data->is_null()) return RequestCheck::NoTexts;
  if (!data->is_array()) return RequestCheck::Refused;
  for (const auto& item : *data) {
    if (!item.is_string()) return RequestCheck::Refused;
  }
  if (data->empty()) return RequestCheck::NoTexts;
  if (data->size() > maxTexts) return RequestCheck::TooMany;
  request.texts.reserve(data->size());
  for (const auto& item : *data) request.texts.push_back(item.get<std::string>());
  return RequestCheck::Usable;
}

// ---- the sign task --------------------------------------------------------------------------------

// What the sign task works on and what it leaves. Shared by the handler and the task's thread, so
// that a task still finishing after a cancel never reaches into a request that has been answered.
struct SignJob {
  SignForm form = SignForm::RawHex;
  std::vector<std::string> texts;
  CK_OBJECT_HANDLE key = 0;      // the signer's private key
  int keyFamily = EVP_PKEY_RSA;  // of the signer's certificate (RSA when none was named)
  kx::HashChoice hash = kx::HashChoice::Sha256;
  PKCS7Encoder::Form pkcs7Form;            // PKCS#7: CAdES-BES attributes, content left out
  std::vector<unsigned char> certificate;  // PKCS#7: the signer's DER (the task's own copy)
  kx::X509Ptr signer;                      // PKCS#7: the same, decoded by the signer lookup
  std::shared_ptr<SignProgressWindowController> progress;

  // Written by the task; read by the handler once the task has ended.
  std::vector<std::string> results;
  ResultCode code = kx::kOk;
  std::string message;
  // Set by the handler when the user cancelled the progress dialog.
  std::atomic<bool> cancelled{false};
};

// The digest of a text with the job's hash; an empty text has none (0x3005, no message).
ResultCode DigestOfText(const SignJob& job, const std::string& text, std::vector<unsigned char>& digest) {
  if (text.empty()) return kx::kCryptoInputMissing;
  digest = kx::DigestOf(job.hash, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return digest.empty() ? kx::kCryptoDigest : kx::kOk;
}

// How a digest is signed: the form of the signature, and for an RSA key its padding.
enum class DigestSignature {
  Der,     // EC: the DER ECDSA-Sig-Value; RSA: PKCS#1 v1.5 over the DigestInfo
  RawEc,   // EC: r||s as the token gives it (JWS); RSA as Der
  RsaPss,  // RSA-PSS, MGF1 and a salt as long as the digest (EC: refused before)
};

CK_MECHANISM_TYPE Pkcs11HashOf(kx::HashChoice hash) {
  switch (hash) {
    case kx::HashChoice::Sha384:
      return CKM_SHA384;
    case kx::HashChoice::Sha512:
      return CKM_SHA512;
    default:
      return CKM_SHA256;
  }
}

// Signs a digest made with `hash` with `key` of `keyFamily`. `signature` receives exactly the
// signature's bytes.
ResultCode SignDigestWith(OrbPKCS11Utility& token, CK_OBJECT_HANDLE key, int keyFamily, kx::HashChoice hash,
                          DigestSignature form, const std::vector<unsigned char>& digest,
                          std::vector<unsigned char>& signature, std::string& message) {
  std::vector<unsigned char> raw(kSignatureCapacity, 0);
  CK_ULONG length = kSignatureCapacity;
  ResultCode code = kx::kOk;
  if (keyFamily == EVP_PKEY_EC) {
    code = token.sign_digest_ecdsa(key, digest.data(), static_cast<CK_ULONG>(digest.size()), raw.data(), &length);
  } else if (form == DigestSignature::RsaPss) {
    code = token.sign_digest_rsa_pss(key, Pkcs11HashOf(hash), digest.data(), static_cast<CK_ULONG>(digest.size()),
                                     raw.data(), &length);
  } else {
    const std::vector<unsigned char> info = kx::DigestInfoOf(hash, digest);
    if (info.empty()) return kx::kCryptoDigest;
    code = token.sign_pkcs_by_private_key(key, info.data(), static_cast<CK_ULONG>(info.size()), raw.data(), &length);
  }
  if (code != kx::kOk) {
    message = token.last_error_message();
    return code;
  }
  raw.resize(std::min<CK_ULONG>(length, kSignatureCapacity));
  if (keyFamily != EVP_PKEY_EC || form == DigestSignature::RawEc) {
    signature = std::move(raw);
    return kx::kOk;
  }
  signature = kx::EcdsaDerFromRaw(raw.data(), raw.size());
  return signature.empty() ? kx::kCryptoDigest : kx::kOk;
}

// Signs a digest with the job's key as Sign answers it.
ResultCode SignDigest(OrbPKCS11Utility& token, const SignJob& job, const std::vector<unsigned char>& digest,
                      std::vector<unsigned char>& signature, std::string& message) {
  return SignDigestWith(token, job.key, job.keyFamily, job.hash, DigestSignature::Der, digest, signature, message);
}

// Signs one text as Sign answers it (the signature as upper-case hexadecimal). Non-zero stops the
// batch.
ResultCode SignRawText(OrbPKCS11Utility& token, const SignJob& job, const std::string& text, std::string& out,
                       std::string& message) {
  std::vector<unsigned char> digest;
  std::vector<unsigned char> signature;
  ResultCode code = DigestOfText(job, text, digest);
  if (code == kx::kOk) code = SignDigest(token, job, digest, signature, message);
  if (code != kx::kOk) return code;
  std::string hex(2 * signature.size() + 1, '\0');
  CertificateUtility::BytesToHexString(signature.data(), signature.size(), hex.data());
  out.assign(hex.data(), 2 * signature.size());
  return kx::kOk;
}

// Signs one text as SignPKCS7 answers it. Non-zero stops the batch.
// `base64` is the task's Base64 area, grown to the size the encoder reports for each text.
ResultCode SignPkcs7Text(PKCS7Encoder& encoder, const SignJob& job, const std::string& text, std::vector<char>& base64,
                         std::string& out, std::string& message) {
  // Every byte of the text is signed, NUL characters included.
  ResultCode code =
      encoder.encodePKCS7(text, job.certificate.data(), job.certificate.size(), kx::EncoderDigestName(job.hash));
  if (code != kx::kOk) return code;

  std::uint64_t length = 0;
  code = encoder.getBase64Signature(nullptr, &length);  // size query
  if (code != kx::kOk && code != kx::kCryptoOutputTooSmall) return code;
  if (base64.size() < length + 1) base64.resize(length + 1);
  length = base64.size() - 1;
  code = encoder.getBase64Signature(base64.data(), &length);
  if (code != kx::kOk) {
    message = encoder.GetErrorMsg();
    return code;
  }
  out.assign(base64.data(), length);
  return kx::kOk;
}

// The batch, text after text, until the first failure or a cancel. With the progress dialog, its
// count follows the texts and the dialog is released at the end.
void RunSignTask(OrbPKCS11Utility& token, SignJob& job) noexcept {
  try {
    // One encoder and one Base64 area for the whole batch.
    std::unique_ptr<PKCS7Encoder> encoder;
    std::vector<char> base64;  // grown to the largest text's size as the batch goes
    if (job.form == SignForm::Pkcs7Base64 && (job.keyFamily == EVP_PKEY_EC || job.hash != kx::HashChoice::Sha256)) {
      // The attributes' digest with the job's hash, signed as Sign signs a digest.
      encoder = std::make_unique<PKCS7Encoder>(
          [&token, &job](const unsigned char*, CK_ULONG, const char*, const unsigned char* attributes,
                         CK_ULONG attributesLength, unsigned char* signature, CK_ULONG* signatureLength) -> CK_RV {
            const std::vector<unsigned char> digest = kx::DigestOf(job.hash, attributes, attributesLength);
            std::vector<unsigned char> made;
            std::string ignored;  // the token's text stays the wrapper's message
            if (digest.empty()) return kx::kCryptoDigest;
            if (const ResultCode code = SignDigest(token, job, digest, made, ignored); code != kx::kOk)
              return static_cast<CK_RV>(code);
            if (made.size() > *signatureLength) return CKR_BUFFER_TOO_SMALL;
            std::copy(made.begin(), made.end(), signature);
            *signatureLength = static_cast<CK_ULONG>(made.size());
            return CKR_OK;
          });
      encoder->setSigner(job.certificate.data(), job.certificate.size(), std::move(job.signer));
    } else if (job.form == SignForm::Pkcs7Base64) {
      encoder = std::make_unique<PKCS7Encoder>(token, job.key);
      encoder->setSigner(job.certificate.data(), job.certificate.size(), std::move(job.signer));
    }
    if (encoder) encoder->setForm(job.pkcs7Form);
    job.results.reserve(job.texts.size());
    for (std::size_t i = 0; i < job.texts.size(); ++i) {
      std::string signedText;
      job.code = job.form == SignForm::RawHex
                     ? SignRawText(token, job, job.texts[i], signedText, job.message)
                     : SignPkcs7Text(*encoder, job, job.texts[i], base64, signedText, job.message);
      if (job.code != kx::kOk) break;
      if (job.cancelled.load()) break;  // cancelled meanwhile: this text is not answered
      if (job.progress) job.progress->taskProgress(static_cast<std::int32_t>(i + 1));
      job.results.push_back(std::move(signedText));
    }
  } catch (const std::exception& e) {
    ServiceLog(LOG_ERR, "Sign task failed: %s", e.what());
    job.code = CKR_HOST_MEMORY;
    job.message.clear();
  }
  token.end_checked_steps();  // the request's last token step
  if (job.progress) {
    // The finished dialog stays a moment, so the last count can be seen.
    if (!job.cancelled.load()) std::this_thread::sleep_for(kProgressReleasePause);
    job.progress->taskFinished();
  }
}

// ---- shared steps ---------------------------------------------------------------------------------

// Ends the request's checked steps when the handler returns, unless the sign task was handed them.
class CheckedSteps {
 public:
  explicit CheckedSteps(OrbPKCS11Utility& token) : mToken(&token) {}
  ~CheckedSteps() {
    if (mToken != nullptr) mToken->end_checked_steps();
  }
  CheckedSteps(const CheckedSteps&) = delete;
  CheckedSteps& operator=(const CheckedSteps&) = delete;
  void HandOver() { mToken = nullptr; }

 private:
  OrbPKCS11Utility* mToken;
};

// Asks the user to pull the token out and plug it in again, while a watcher polls the token.
// 0 when the dialog ended otherwise than by cancel or time-out; 1 cancelled; 0x502 time is up.
ResultCode ReplugToken(TokenSession& session, DialogHost& dialogs) {
  ReplugTokenWindowController dialog;
  dialog.tokenEvent.store(TokenEventWaitRemove);
  kx::WatchTokenDuringDialog(session, dialogs, dialog, [&dialog](CK_RV answer, const CK_TOKEN_INFO&) {
    if (answer != CKR_OK && dialog.tokenEvent.load() == TokenEventWaitRemove) {
      dialog.tokenEvent.store(TokenEventRemoved);
    } else if (answer == CKR_OK && dialog.tokenEvent.load() == TokenEventRemoved) {
      dialog.tokenEvent.store(TokenEventBack);
      return true;
    }
    return false;
  });
  switch (dialog.windowEvent()) {
    case WindowEventCancel:
      return kx::kCancelled;
    case WindowEventTimeout:
      return kx::kReplugTimeout;
    default:
      return kx::kOk;
  }
}

ResultCode LoginThroughDialog(TokenSession& session, DialogHost& dialogs, const SignRequest& request,
                              const std::string& signerName, const kx::LoginPurpose& purpose, std::string& message);

// Logs the token in: with the cached PIN, through the keypad, or through CheckPassword's dialog,
// which names the signer's certificate by `signerName`. On failure `message` gets the text of the
// login that failed (none for a cancel or a locked PIN, as CheckPassword answers them).
// `userLoggedIn`: the token still holds this site's login (begin_checked_steps), which a cached PIN
// then leaves as it is. A dialog ends the request's checked steps while a person is asked (the
// token may be pulled out meanwhile) and a login through it begins them again.
// `purpose`: what the PIN dialog says the PIN is for.
ResultCode LoginForSigning(TokenSession& session, DialogHost& dialogs, const SignRequest& request,
                           const std::string& signerName, const kx::LoginPurpose& purpose, bool userLoggedIn,
                           std::string& message) {
  OrbPKCS11Utility& token = session.token();
  if (const kx::Secret& cached = session.cachedPin(); !cached.empty()) {
    if (userLoggedIn) return kx::kOk;
    const ResultCode code = token.login_token(cached.bytes(), static_cast<CK_ULONG>(cached.size()));
    if (code != kx::kOk) {
      session.forgetCachedPin();
      message = token.last_error_message();
    }
    return code;
  }
  token.end_checked_steps();
  const ResultCode code = LoginThroughDialog(session, dialogs, request, signerName, purpose, message);
  if (code == kx::kOk) token.begin_checked_steps();
  return code;
}

ResultCode LoginThroughDialog(TokenSession& session, DialogHost& dialogs, const SignRequest& request,
                              const std::string& signerName, const kx::LoginPurpose& purpose, std::string& message) {
  // A reader with its own PIN pad takes the PIN there, never on the agent's keypad (LogInToken).
  const CK_FLAGS flags = request.enableGRD ? kx::TokenFlags(session.token()) : 0;
  if (request.enableGRD && (flags & CKF_PROTECTED_AUTHENTICATION_PATH) == 0) {
    // No PIN is asked of a locked token, on the keypad either.
    if (kx::PinStateOf(flags) == kx::PinState::Locked) {
      dialogs.AlertTokenLocked();
      return kx::kPinLocked;
    }
    ShowExGrdWindowController keypad;
    const bool keep = request.PWDCache;
    // On the GUI thread, while the action thread waits for the dialog.
    keypad.setLoginCallback([&session, keep](const std::string& pin) -> std::int32_t {
      const CK_RV rv = session.token().login_token(reinterpret_cast<const unsigned char*>(pin.data()),
                                                   static_cast<CK_ULONG>(pin.size()));
      if (rv != CKR_OK) return -1;
      if (keep) session.cachePin(kx::Secret(pin));
      return 0;
    });
    dialogs.ShowWindowWithController(keypad);
    return keypad.windowEvent() == WindowEventOK ? kx::kOk : kx::kCancelled;
  }
  session.setWindowLogin(true);
  const ResultCode code = kx::LogInToken(session, dialogs, {}, signerName, message, purpose);
  if (code == kx::kOk && request.PWDCache && !session.loginPin().empty()) session.cachePin(session.loginPin().Copy());
  return code;
}

// The signer the page named: its certificate by serial number, else by common name, before any
// PIN is asked (certificates are public objects). Neither name given: no signer (an all-zero
// certificate area of full length, `object` 0), and the token is later asked to sign with key
// handle 0, whose refusal is the answer.
struct Signer {
  CK_OBJECT_HANDLE object = 0;
  std::optional<std::vector<unsigned char>> id;  // the certificate object's CKA_ID as the scan read it
  std::vector<unsigned char> certificate;
  kx::X509Ptr decoded;
  std::string commonName;  // UTF-8, for the PIN dialog
};

ResultCode FindSignerCertificate(TokenSession& session, const SignRequest& request, Signer& signer,
                                 std::string& message) {
  signer.certificate.assign(kCertificateCapacity, 0);
  unsigned char modulus[kModulusCapacity] = {};
  std::uint32_t modulusLength = 0;
  std::uint32_t certificateLength = kCertificateCapacity;
  ResultCode code = kx::kOk;
  if (!request.serialNo.empty()) {
    code =
        kx::get_cert_modulus_by_serialNo(session, request.serialNo, modulus, &modulusLength, signer.certificate.data(),
                                         &certificateLength, message, &signer.decoded, &signer.object, &signer.id);
  } else if (!request.commonName.empty()) {
    code = kx::get_cert_modulus_by_commonName(session, request.commonName, modulus, &modulusLength,
                                              signer.certificate.data(), &certificateLength, message, &signer.decoded,
                                              &signer.object, &signer.id);
  } else {
    return kx::kOk;
  }
  if (code != kx::kOk) return code;  // the lookup has set the message
  signer.certificate.resize(std::min(certificateLength, kCertificateCapacity));
  signer.commonName = kx::CommonNameOf(signer.decoded.get());
  return kx::kOk;
}

// Whether a certificate's key may sign for a person: an RSA or EC key whose key usage, when the
// certificate has one, allows digital signatures; valid now.
bool CanSign(X509* certificate) {
  const int family = kx::KeyFamilyOf(certificate);
  if (family != EVP_PKEY_RSA && family != EVP_PKEY_EC) return false;
  if ((X509_get_extension_flags(certificate) & EXFLAG_KUSAGE) != 0 &&
      (X509_get_key_usage(certificate) & KU_DIGITAL_SIGNATURE) == 0) {
    return false;
  }
  return X509_cmp_current_time(X509_get0_notBefore(certificate)) < 0 &&
         X509_cmp_current_time(X509_get0_notAfter(certificate)) > 0;
}

// No certificate named: the person chooses among the token's certificates whose key can sign (the
// one there is taken as it is). 0x501 when there is none; 1 when the person cancels.
ResultCode ChooseSignerCertificate(TokenSession& session, DialogHost& dialogs, Signer& signer, std::string& message) {
  struct Candidate {
    CK_OBJECT_HANDLE object;
    std::optional<std::vector<unsigned char>> id;
    std::vector<unsigned char> der;
    kx::X509Ptr decoded;
  };
  std::vector<Candidate> candidates;
  std::vector<kx::CertificateRow> rows;
  kx::CertificateScan scan(session.token(), 64, false);
  CertificateUtility utility;
  for (const kx::CertificateScan::Item& item : scan) {
    if (item.certificate == nullptr || !CanSign(item.certificate.get())) continue;
    kx::CertificateRow row;
    row.CommonName = kx::CommonNameOf(item.certificate.get());
    std::string issuer;
    if (utility.GetX509CertIssuerString(item.certificate.get(), issuer) == kx::kOk)
      row.issuername = kx::PrintedNameToUtf8(issuer);
    (void)utility.GetX509CertSerialNumberString(item.certificate.get(), row.serialnumber);
    (void)utility.GetX509CertBeginDate(item.certificate.get(), row.start_date);
    (void)utility.GetX509CertEndDate(item.certificate.get(), row.end_date);
    rows.push_back(std::move(row));
    kx::X509Ptr decoded(X509_dup(item.certificate.get()));
    if (decoded == nullptr) return kx::kCertNoMemory;
    candidates.push_back({item.handle, item.id, item.der, std::move(decoded)});
  }
  if (scan.searched != CKR_OK) {
    message = session.token().last_error_message();
    return static_cast<ResultCode>(scan.searched);
  }
  if (candidates.empty()) {
    message = kx::FailureText("ChooseSignerCertificate", "No certificate on the token can sign.");
    return kx::kObjectNotFound;
  }
  std::size_t chosen = 0;
  if (candidates.size() > 1) {
    session.token().end_checked_steps();  // a person is asked: the token may go meanwhile
    SelectCertificationController dialog;
    dialog.setData(std::move(rows));
    dialogs.ShowWindowWithController(dialog);
    if (dialog.windowEvent() != WindowEventOK || dialog.mSelectedIndex < 0 ||
        static_cast<std::size_t>(dialog.mSelectedIndex) >= candidates.size()) {
      return kx::kCancelled;
    }
    chosen = static_cast<std::size_t>(dialog.mSelectedIndex);
    session.token().begin_checked_steps();
  }
  Candidate& taken = candidates[chosen];
  signer.object = taken.object;
  signer.id = std::move(taken.id);
  signer.certificate = std::move(taken.der);
  signer.decoded = std::move(taken.decoded);
  signer.commonName = kx::CommonNameOf(signer.decoded.get());
  return kx::kOk;
}

// The first token steps of every signing request: the module loaded, the replug the page asked
// for, the request's checked steps begun (`userLoggedIn`: see begin_checked_steps). A code other
// than 0 ends the request.
ResultCode BeginSigningRequest(TokenSession& session, const kx::ActionRequest& action, const SignRequest& request,
                               bool& userLoggedIn) {
  if (!session.libLoaded()) return kx::kLibraryNotLoaded;
  if (request.intervene && session.replugRequested()) {
    if (const ResultCode code = ReplugToken(session, action.dialogs); code != kx::kOk) return code;
  }
  session.token().begin_checked_steps(&userLoggedIn);
  return kx::kOk;
}

// The signer the page named, or with `choose` and none named, the one the person chooses
// (ChooseSignerCertificate). Before any PIN: a certificate the token lacks is answered without a
// dialog, and the PIN dialog names the certificate found, whichever way the page named it.
ResultCode FindOrChooseSigner(TokenSession& session, const kx::ActionRequest& action, const SignRequest& request,
                              bool choose, Signer& signer, std::string& message) {
  const ResultCode code = FindSignerCertificate(session, request, signer, message);
  if (code != kx::kOk || !choose || !request.serialNo.empty() || !request.commonName.empty()) return code;
  return ChooseSignerCertificate(session, action.dialogs, signer, message);
}

// Logs in for the signer found (LoginForSigning, the PIN dialog saying `purpose`) and finds its
// key: by the certificate object's CKA_ID, else by its public key.
ResultCode LoginAndFindKey(TokenSession& session, const kx::ActionRequest& action, const char* handlerName,
                           const SignRequest& request, const Signer& signer, const kx::LoginPurpose& purpose,
                           bool userLoggedIn, CK_OBJECT_HANDLE& key, std::string& message) {
  ResultCode code =
      LoginForSigning(session, action.dialogs, request, signer.commonName, purpose, userLoggedIn, message);
  if (code != kx::kOk) return code;
  std::string keyMessage;
  code = kx::FindPrivateKeyOf(session.token(), signer.object, signer.decoded.get(), key, keyMessage, signer.id);
  if (code != kx::kOk) message = kx::FailureText(handlerName, keyMessage);
  return code;
}

// The whole of Sign and SignPKCS7.
// (The action table has waited for a sign task still finishing before calling it.)
kx::ActionOutcome RunSignAction(TokenSession& session, SignForm form, const kx::ActionRequest& action) {
  const char* handlerName = form == SignForm::RawHex ? kSignName : kSignPkcs7Name;
  session.forgetLoginPin();
  kx::ActionOutcome outcome;

  SignRequest request;
  const RequestCheck check = ReadSignRequest(action.params, session.settings().maxSignTexts, request);
  if (check == RequestCheck::TooMany) {
    ServiceLog(LOG_ERR, "data holds more than %zu texts.", session.settings().maxSignTexts);
    outcome.status = 413;
    return outcome;
  }
  if (check == RequestCheck::Refused) {
    ServiceLog(LOG_ERR, "data is not a list of texts, or an option has the wrong type.");
    outcome.status = 400;
    return outcome;
  }
  if (!request.PWDCache) session.forgetCachedPin();
  if (check == RequestCheck::NoTexts) {
    ServiceLog(LOG_ERR, "data not found.");
    outcome.status = 400;
    return outcome;
  }
  // The token steps of the request on one checked session (ended before any dialog), until the
  // handler returns or the sign task, which runs on after a cancel, ends.
  bool userLoggedIn = false;
  outcome.code = BeginSigningRequest(session, action, request, userLoggedIn);
  if (outcome.code != kx::kOk) return outcome;
  CheckedSteps steps(session.token());

  Signer signer;
  auto job = std::make_shared<SignJob>();
  job->form = form;
  job->hash = request.hash;
  job->pkcs7Form = {request.cades, request.detached};
  outcome.audit.texts = request.texts.size();
  outcome.code = FindSignerCertificate(session, request, signer, outcome.message);
  if (outcome.code != kx::kOk) return outcome;
  kx::NoteCertificate(signer.decoded.get(), outcome.audit);
  if (signer.decoded != nullptr) {
    job->keyFamily = kx::KeyFamilyOf(signer.decoded.get());
    outcome.code =
        LoginAndFindKey(session, action, handlerName, request, signer, {}, userLoggedIn, job->key, outcome.message);
    if (outcome.code != kx::kOk) return outcome;
  }
  job->certificate = std::move(signer.certificate);
  if (form == SignForm::Pkcs7Base64) job->signer = std::move(signer.decoded);
  job->texts = std::move(request.texts);
  if (request.signingDialog) {
    job->progress = std::make_shared<SignProgressWindowController>(static_cast<std::int32_t>(job->texts.size()));
  }

  bool answerResults = false;
  if (job->progress) {
    steps.HandOver();
    session.StartSignTask([&token = session.token(), job] { RunSignTask(token, *job); });
    action.dialogs.ShowWindowWithController(*job->progress);
    if (job->progress->windowEvent() == WindowEventCancel) {
      // Answered at once; the task stops after the token call it is in (the next request waits).
      job->cancelled.store(true);
      outcome.code = kx::kCancelled;
      outcome.message.clear();
      return outcome;
    }
    // Finished, or the window went away by other means (no display, the application ending): the
    // batch is not thrown away, the answer is what the task did.
    session.WaitForSignTask();
    answerResults = true;
  } else {
    RunSignTask(session.token(), *job);
  }
  outcome.code = job->code;
  outcome.message = job->message;
  if (answerResults || job->code == kx::kOk) {
    // The task has ended: its texts move into the answer rather than being copied.
    nlohmann::json list = nlohmann::json::array();
    auto& items = list.get_ref<nlohmann::json::array_t&>();
    items.reserve(job->results.size());
    for (std::string& text : job->results) items.emplace_back(std::move(text));
    outcome.result = std::move(list);
  }
  return outcome;
}

// ---- sign-in and digests ------------------------------------------------------------------------

constexpr const char* kAuthenticateName = "Authenticate";
constexpr const char* kSignDigestName = "SignDigest";
// Where the format names the program that made a sign-in token.
constexpr const char* kAppVersionUrl = "https://kestoxhrservice.invalid/KestoXHRService/" KX_VERSION;

// The bounds of a sign-in's challenge nonce, in characters (Base64 of 32 bytes at least).
constexpr std::size_t kNonceMin = 44;
constexpr std::size_t kNonceMax = 128;

// A refused request: the status alone.
kx::ActionOutcome Refused(int status, const char* why) {
  ServiceLog(LOG_ERR, "%s", why);
  kx::ActionOutcome outcome;
  outcome.status = status;
  return outcome;
}

// The JWS name of a sign-in's algorithm for the signer's key, and the hash it implies; nullopt for
// a key no such algorithm names (an EC key on a curve other than P-256, P-384, P-521).
struct SignInAlgorithm {
  const char* name;
  kx::HashChoice hash;
  DigestSignature form;
};
std::optional<SignInAlgorithm> SignInAlgorithmOf(X509* certificate, bool pss) {
  if (kx::KeyFamilyOf(certificate) == EVP_PKEY_RSA) {
    return pss ? SignInAlgorithm{"PS256", kx::HashChoice::Sha256, DigestSignature::RsaPss}
               : SignInAlgorithm{"RS256", kx::HashChoice::Sha256, DigestSignature::Der};
  }
  char group[64] = {};
  if (EVP_PKEY_get_group_name(X509_get0_pubkey(certificate), group, sizeof group, nullptr) != 1) return std::nullopt;
  const std::string_view curve = group;
  if (curve == "prime256v1" || curve == "P-256")
    return SignInAlgorithm{"ES256", kx::HashChoice::Sha256, DigestSignature::RawEc};
  if (curve == "secp384r1" || curve == "P-384")
    return SignInAlgorithm{"ES384", kx::HashChoice::Sha384, DigestSignature::RawEc};
  if (curve == "secp521r1" || curve == "P-521")
    return SignInAlgorithm{"ES512", kx::HashChoice::Sha512, DigestSignature::RawEc};
  return std::nullopt;
}

// Whether the token offers RSA-PSS over a digest.
bool TokenHasPss(OrbPKCS11Utility& token) {
  CK_MECHANISM_INFO info{};
  return token.get_mechanism_info(CKM_RSA_PKCS_PSS, &info) == kx::kOk && (info.flags & CKF_SIGN) != 0;
}

// The signer options and the "data" object of Authenticate and SignDigest; null when either is not
// as it must be.
const nlohmann::json* SignerOptionsAndData(const nlohmann::json& params, SignRequest& request) {
  if (!ReadSignerOptions(params, request)) return nullptr;
  const auto data = params.find("data");
  return data != params.end() && data->is_object() ? &*data : nullptr;
}

}  // namespace

// Authenticate: a Web eID authentication token ("web-eid:1.0") of the page's origin and the
// server's challenge nonce, signed by the chosen certificate's key.
kx::ActionOutcome kx::action_authenticate(TokenSession& session, const ActionRequest& action) {
  session.forgetLoginPin();
  SignRequest request;
  const nlohmann::json* data = SignerOptionsAndData(action.params, request);
  if (data == nullptr) return Refused(400, "data is not an object, or an option has the wrong type.");
  std::string nonce;
  std::string algorithm;
  if (ReadText(*data, "challengeNonce", nonce) != Field::Present ||
      ReadText(*data, "algorithm", algorithm) == Field::WrongType)
    return Refused(400, "challengeNonce is missing or not a text.");
  if (CharacterCount(nonce) < kNonceMin || CharacterCount(nonce) > kNonceMax)
    return Refused(400, "challengeNonce must be 44 to 128 characters long.");
  if (!algorithm.empty() && algorithm != "RS256" && algorithm != "PS256" && algorithm != "ES256" &&
      algorithm != "ES384" && algorithm != "ES512") {
    return Refused(400, "algorithm is not one of RS256, PS256, ES256, ES384, ES512.");
  }

  if (!request.PWDCache) session.forgetCachedPin();
  ActionOutcome outcome;
  bool userLoggedIn = false;
  outcome.code = BeginSigningRequest(session, action, request, userLoggedIn);
  if (outcome.code != kOk) return outcome;
  CheckedSteps steps(session.token());
  // The certificate and its algorithm before the PIN: a request the token cannot serve asks none.
  Signer signer;
  outcome.code = FindOrChooseSigner(session, action, request, true, signer, outcome.message);
  if (outcome.code != kOk) return outcome;
  kx::NoteCertificate(signer.decoded.get(), outcome.audit);
  const std::optional<SignInAlgorithm> chosen = SignInAlgorithmOf(signer.decoded.get(), algorithm == "PS256");
  if (!chosen || (!algorithm.empty() && algorithm != chosen->name)) {
    ServiceLog(LOG_ERR, "the certificate's key does not sign with %s.",
               algorithm.empty() ? "a sign-in algorithm" : algorithm.c_str());
    outcome.status = 400;
    return outcome;
  }
  if (chosen->form == DigestSignature::RsaPss && !TokenHasPss(session.token())) {
    ServiceLog(LOG_ERR, "the token does not sign with RSA-PSS.");
    outcome.status = 501;
    return outcome;
  }
  // Signed: hash(origin) || hash(nonce), the hash the algorithm's (JWS hashes it once more).
  const std::string origin(action.page.origin);
  std::vector<unsigned char> signedData =
      DigestOf(chosen->hash, reinterpret_cast<const unsigned char*>(origin.data()), origin.size());
  const std::vector<unsigned char> nonceHash =
      DigestOf(chosen->hash, reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size());
  signedData.insert(signedData.end(), nonceHash.begin(), nonceHash.end());
  const std::vector<unsigned char> digest = DigestOf(chosen->hash, signedData.data(), signedData.size());
  if (digest.empty() || nonceHash.empty()) {
    outcome.code = kCryptoDigest;
    return outcome;
  }

  CK_OBJECT_HANDLE key = 0;
  outcome.code =
      LoginAndFindKey(session, action, kAuthenticateName, request, signer,
                      {"LOGIN_PURPOSE_SIGN_IN", {std::string(action.page.host)}}, userLoggedIn, key, outcome.message);
  if (outcome.code != kOk) return outcome;
  const int keyFamily = KeyFamilyOf(signer.decoded.get());
  std::vector<unsigned char> signature;
  outcome.code =
      SignDigestWith(session.token(), key, keyFamily, chosen->hash, chosen->form, digest, signature, outcome.message);
  if (outcome.code != kOk) return outcome;
  outcome.result = nlohmann::json{{"unverifiedCertificate", Base64Line(signer.certificate)},
                                  {"algorithm", chosen->name},
                                  {"signature", Base64Line(signature)},
                                  {"format", "web-eid:1.0"},
                                  {"appVersion", kAppVersionUrl}};
  return outcome;
}

// SignDigest: the token signs a digest the server made.
kx::ActionOutcome kx::action_sign_digest(TokenSession& session, const ActionRequest& action) {
  session.forgetLoginPin();
  SignRequest request;
  const nlohmann::json* data = SignerOptionsAndData(action.params, request);
  if (data == nullptr) return Refused(400, "data is not an object, or an option has the wrong type.");
  std::string hex;
  std::string hashName;
  std::string padding;
  if (ReadText(*data, "digest", hex) != Field::Present || ReadText(*data, "hash", hashName) != Field::Present ||
      ReadText(*data, "padding", padding) == Field::WrongType) {
    return Refused(400, "digest and hash must be texts.");
  }
  const std::optional<HashChoice> hash = HashNamed(hashName);
  if (!hash) return Refused(400, "hash is not one of SHA-256, SHA-384, SHA-512.");
  if (!padding.empty() && padding != "PSS" && padding != "PKCS1") return Refused(400, "padding is not PSS or PKCS1.");
  std::vector<unsigned char> digest(hex.size() / 2);
  const std::size_t expected = static_cast<std::size_t>(EVP_MD_get_size(HashMd(*hash)));
  if (hex.size() != 2 * expected || HexDecode(hex.data(), hex.size(), digest.data()) != expected)
    return Refused(400, "digest is not the hexadecimal digest of its hash.");

  if (!request.PWDCache) session.forgetCachedPin();
  ActionOutcome outcome;
  bool userLoggedIn = false;
  outcome.code = BeginSigningRequest(session, action, request, userLoggedIn);
  if (outcome.code != kOk) return outcome;
  CheckedSteps steps(session.token());
  // A person compares the digest's ends and its hash with what the server shows.
  std::string upper = HexText(digest.data(), digest.size());
  const LoginPurpose purpose{"LOGIN_PURPOSE_SIGN_DIGEST",
                             {hashName, upper.substr(0, 8), upper.substr(upper.size() - 8)}};
  // The signature's form needs the key's family, which the certificate tells before any PIN.
  Signer signer;
  outcome.code = FindOrChooseSigner(session, action, request, true, signer, outcome.message);
  if (outcome.code != kOk) return outcome;
  kx::NoteCertificate(signer.decoded.get(), outcome.audit);
  const int keyFamily = KeyFamilyOf(signer.decoded.get());
  const bool pss = padding == "PSS";
  if (pss && keyFamily != EVP_PKEY_RSA) return Refused(400, "PSS padding is for RSA keys.");
  if (pss && !TokenHasPss(session.token())) return Refused(501, "the token does not sign with RSA-PSS.");
  CK_OBJECT_HANDLE key = 0;
  outcome.code =
      LoginAndFindKey(session, action, kSignDigestName, request, signer, purpose, userLoggedIn, key, outcome.message);
  if (outcome.code != kOk) return outcome;
  std::vector<unsigned char> signature;
  outcome.code =
      SignDigestWith(session.token(), key, keyFamily, *hash, pss ? DigestSignature::RsaPss : DigestSignature::Der,
                     digest, signature, outcome.message);
  if (outcome.code != kOk) return outcome;
  outcome.result = HexText(signature.data(), signature.size());
  return outcome;
}

kx::ActionOutcome kx::action_sign(TokenSession& session, const ActionRequest& request) {
  return RunSignAction(session, SignForm::RawHex, request);
}

kx::ActionOutcome kx::action_sign_pkcs7(TokenSession& session, const ActionRequest& request) {
  return RunSignAction(session, SignForm::Pkcs7Base64, request);
}
