#include "actions/TokenRequests.h"

#include <ctime>
#include <string>
#include <vector>

#include "actions/LibraryActions.h"
#include "actions/TokenSession.h"
#include "base/Text.h"
#include "crypto/CertificateUtility.h"
#include "crypto/OpenSslPtr.h"
#include "crypto/PemLines.h"
#include "crypto/SignatureForms.h"
#include "token/OrbPKCS11Utility.h"

namespace kx {

ResultCode LogInForAction(TokenSession& service, DialogHost& dialogs, DialogLogin rule, const char* method,
                          std::string& message) {
  // No module (none loaded yet, or unloaded by Close): as every token action answers it.
  if (!service.token().library_loaded()) return kLibraryNotLoaded;
  const bool mayUsePin = rule == DialogLogin::IfWindowLogin || service.loggedIn();
  if (const Secret& pin = service.loginPin(); mayUsePin && !pin.empty()) {
    const ResultCode code = service.token().login_token(pin.bytes(), static_cast<CK_ULONG>(pin.size()));
    if (code != kOk) {
      message = service.token().last_error_message();
      // A stored PIN the token refuses (changed meanwhile, say) is never tried again: each try
      // would bring the token nearer to locking.
      if (code != kUserAlreadyLoggedIn) service.ForgetRefusedLogin();
    }
    return code;
  }
  const bool mayAsk = rule == DialogLogin::IfLoggedIn ? service.loggedIn() : service.windowLogin();
  if (mayAsk) {
    // The PIN dialog of CheckPassword.
    return LogInToken(service, dialogs, {}, {}, message);
  }
  message = "[" + std::string(method) + "] The token is not logged in: log in with CheckPassword first.";
  return kUserNotLoggedIn;
}

ResultCode CheckRequestSubject(std::string_view commonName, std::string_view organization, std::string& message) {
  CertificateUtility builder;
  X509ReqPtr request(X509_REQ_new());
  const ResultCode code = builder.SetX509RequestSubjectName(request.get(), kx::AsBytes(commonName), commonName.size(),
                                                            kx::AsBytes(organization), organization.size(), nullptr, 0,
                                                            nullptr, 0, nullptr, 0);
  if (code != kOk) message = builder.GetErrorMsg();
  return code;
}

namespace {

// The signature into the request, and the request's Base64 lines between its PEM lines.
ResultCode FinishRequest(CertificateUtility& builder, X509_REQ* request, const unsigned char* signature,
                         std::size_t signatureLength, std::string& body, std::string& message) {
  std::string pem;
  ResultCode code = builder.SetX509RequestSignature(request, signature, signatureLength);
  if (code == kOk) code = builder.ConvertX509RequestToPEM(request, pem);
  if (code != kOk) {
    message = builder.GetErrorMsg();
    return code;
  }
  const std::string requestBegin = std::string(kx::kPemCertificateRequest.begin) + '\n';
  const std::string requestEnd = '\n' + std::string(kx::kPemCertificateRequest.end) + '\n';
  std::string_view text = pem;
  if (const auto begin = text.find(requestBegin); begin != std::string_view::npos)
    text.remove_prefix(begin + requestBegin.size());
  if (const auto end = text.find(requestEnd); end != std::string_view::npos) text = text.substr(0, end);
  body.assign(text);
  return kOk;
}

}  // namespace

ResultCode MakeTokenRequest(OrbPKCS11Utility& token, CK_OBJECT_HANDLE publicKey, CK_OBJECT_HANDLE privateKey,
                            std::string_view commonName, std::string_view organization, std::string& body,
                            std::string& message) {
  unsigned char* exponent = nullptr;
  unsigned char* modulus = nullptr;
  CK_ULONG exponentLength = 0;
  CK_ULONG modulusLength = 0;
  ResultCode code =
      token.get_public_key_value_by_handle(publicKey, &exponent, &exponentLength, &modulus, &modulusLength);
  if (code != kOk) {
    message = token.last_error_message();
    return code;
  }

  CertificateUtility builder;
  X509ReqPtr request(X509_REQ_new());
  CertificateUtility::Bytes toSign;
  code = builder.InitX509RequestByPublicKeyValue(request.get(), exponent, exponentLength, modulus, modulusLength);
  if (code == kOk)
    code = builder.SetX509RequestSubjectName(request.get(), kx::AsBytes(commonName), commonName.size(),
                                             kx::AsBytes(organization), organization.size(), nullptr, 0, nullptr, 0,
                                             nullptr, 0);
  if (code == kOk) code = builder.GetX509RequestToSignData(request.get(), toSign);
  if (code != kOk) {
    message = builder.GetErrorMsg();
    return code;
  }

  std::vector<unsigned char> signature(kRequestSignatureCapacity, 0);
  CK_ULONG signatureLength = kRequestSignatureCapacity;
  code = token.sign_pkcs_by_private_key(privateKey, toSign.data(), static_cast<CK_ULONG>(toSign.size()),
                                        signature.data(), &signatureLength);
  if (code != kOk) {
    message = token.last_error_message();
    return code;
  }

  return FinishRequest(builder, request.get(), signature.data(), signatureLength, body, message);
}

ResultCode MakeTokenEcRequest(OrbPKCS11Utility& token, CK_OBJECT_HANDLE publicKey, CK_OBJECT_HANDLE privateKey,
                              std::string_view commonName, std::string& body, std::string& message) {
  std::vector<unsigned char> ecParams;
  std::vector<unsigned char> ecPoint;
  ResultCode code = token.get_ec_public_key_by_handle(publicKey, ecParams, ecPoint);
  if (code != kOk) {
    message = token.last_error_message();
    return code;
  }
  const EvpPkeyPtr key = MakeEcPublicKey(ecParams, ecPoint);
  CertificateUtility builder;
  X509ReqPtr request(X509_REQ_new());
  if (key == nullptr || request == nullptr || X509_REQ_set_version(request.get(), 0) != 1 ||
      X509_REQ_set_pubkey(request.get(), key.get()) != 1) {
    message = "[MakeTokenEcRequest] The token's EC public key does not make a request key.";
    return kReqPublicKeyFailed;
  }
  // ecdsa-with-SHA256, without parameters.
  const X509_ALGOR* algorithm = nullptr;
  X509_REQ_get0_signature(request.get(), nullptr, &algorithm);
  X509_ALGOR_set0(const_cast<X509_ALGOR*>(algorithm), OBJ_nid2obj(NID_ecdsa_with_SHA256), V_ASN1_UNDEF, nullptr);
  code = builder.SetX509RequestSubjectName(request.get(), kx::AsBytes(commonName), commonName.size(), nullptr, 0,
                                           nullptr, 0, nullptr, 0, nullptr, 0);
  if (code != kOk) {
    message = builder.GetErrorMsg();
    return code;
  }
  const int length = i2d_re_X509_REQ_tbs(request.get(), nullptr);
  std::vector<unsigned char> info(length > 0 ? static_cast<std::size_t>(length) : 0);
  unsigned char* cursor = info.data();
  if (length <= 0 || i2d_re_X509_REQ_tbs(request.get(), &cursor) != length) {
    message = "[MakeTokenEcRequest] The request's information does not encode.";
    return kReqEncodeFailed;
  }
  const std::vector<unsigned char> digest = DigestOf(HashChoice::Sha256, info.data(), info.size());
  std::vector<unsigned char> raw(kRequestSignatureCapacity, 0);
  CK_ULONG rawLength = kRequestSignatureCapacity;
  code =
      token.sign_digest_ecdsa(privateKey, digest.data(), static_cast<CK_ULONG>(digest.size()), raw.data(), &rawLength);
  if (code != kOk) {
    message = token.last_error_message();
    return code;
  }
  const std::vector<unsigned char> signature = EcdsaDerFromRaw(raw.data(), rawLength);
  if (signature.empty()) {
    message = "[MakeTokenEcRequest] The token's ECDSA signature is not r||s.";
    return kReqEncodeFailed;
  }
  return FinishRequest(builder, request.get(), signature.data(), signature.size(), body, message);
}

std::string LocalTimeDigits(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[32] = {};
  const std::size_t length = std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
  return std::string(text, length);
}

ResultCode NewKeyId(OrbPKCS11Utility& token, std::string& id, std::string& message) {
  constexpr std::string_view kSuffix = "Vorlane";
  // A token holds far fewer objects than this; the bound only keeps a broken module from looping.
  constexpr int kMaxTries = 100000;
  const std::time_t now = std::time(nullptr);
  std::vector<CK_OBJECT_HANDLE> holders;
  for (int i = 0; i < kMaxTries; ++i) {
    std::string candidate = LocalTimeDigits(now + i) + std::string(kSuffix);
    const ResultCode code =
        token.find_all_objects_by_id(kx::AsBytes(candidate), static_cast<CK_ULONG>(candidate.size()), holders);
    if (code != kOk) {
      message = token.last_error_message();
      return code;
    }
    if (holders.empty()) {
      id = std::move(candidate);
      return kOk;
    }
  }
  message = "[NewKeyId] No free key ID on the token.";
  return CKR_GENERAL_ERROR;
}

}  // namespace kx
