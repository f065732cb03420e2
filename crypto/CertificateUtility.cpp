#include "crypto/CertificateUtility.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/Hex.h"
#include "base/ServiceLog.h"
#include "crypto/OrbCryptoUtility.h"
#include "crypto/RsaPublicKey.h"

namespace {

using kx::ResultCode;

long LastOpenSslError() { return static_cast<long>(ERR_get_error()); }

// The pending bytes of a memory stream.
std::string PendingText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 && data != nullptr ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string NameText(X509_NAME* name) {
  kx::BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr) return {};
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_SEP_SPLUS_SPC);
  return PendingText(bio.get());
}

bool NameDer(X509_NAME* name, std::vector<unsigned char>& out) {
  unsigned char* der = nullptr;
  const int length = i2d_X509_NAME(name, &der);
  if (length <= 0) return false;
  kx::OpenSslBytes owner(der);
  out.assign(der, der + length);
  return true;
}

// Common-name text of a name as the bundle walk compares it: at most 63 bytes, empty when absent.
struct CommonNameSlot {
  char text[64] = {};
};
CommonNameSlot CommonNameOf(X509_NAME* name) {
  CommonNameSlot slot;
  if (name != nullptr) X509_NAME_get_text_by_NID(name, NID_commonName, slot.text, sizeof slot.text);
  return slot;
}

STACK_OF(X509) * BundleCertificates(PKCS7* p7) {
  switch (OBJ_obj2nid(p7->type)) {
    case NID_pkcs7_signed:
      return p7->d.sign != nullptr ? p7->d.sign->cert : nullptr;
    case NID_pkcs7_signedAndEnveloped:
      return p7->d.signed_and_enveloped != nullptr ? p7->d.signed_and_enveloped->cert : nullptr;
    default:
      return nullptr;
  }
}

bool ToDateText(const ASN1_TIME* time, std::string& out) {
  if (time == nullptr) return false;
  kx::Asn1GeneralizedTimePtr general(ASN1_TIME_to_generalizedtime(time, nullptr));
  if (general == nullptr) return false;
  const int length = ASN1_STRING_length(general.get());
  const auto* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(general.get()));
  out.assign(data, static_cast<std::size_t>(length < 16 ? length : 16));
  return true;
}

constexpr const char* kAttributeNames[] = {"commonName", "organizationName", "localityName", "stateOrProvinceName",
                                           "countryName"};
constexpr int kAttributeNids[] = {NID_commonName, NID_organizationName, NID_localityName, NID_stateOrProvinceName,
                                  NID_countryName};

}  // namespace

ResultCode CertificateUtility::Fail(ResultCode code) {
  mErrorCode = static_cast<std::uint32_t>(code);
  return mErrorCode;
}

void CertificateUtility::LogError(const char* format, ...) {
  mErrorMsg.fill('\0');
  va_list args;
  va_start(args, format);
  std::vsnprintf(mErrorMsg.data(), mErrorMsg.size(), format, args);
  va_end(args);
  kx::WriteSystemLog(kx::kCertificateLogIdentity, LOG_ERR, "%s", mErrorMsg.data());
}

// ---- PKCS#7 bundles and PEM ------------------------------------------------------------------

ResultCode CertificateUtility::ConvertCertPKCS7ToX509PEM(const unsigned char* p7Pem, std::uint64_t p7PemLength,
                                                         const unsigned char* modulus, std::uint64_t modulusLength,
                                                         std::string& certificatePem) {
  static constexpr const char* kName = "ConvertCertPKCS7ToX509PEM";
  mErrorCode = 0;
  kx::BioPtr input(p7Pem != nullptr && p7PemLength <= INT_MAX ? BIO_new_mem_buf(p7Pem, static_cast<int>(p7PemLength))
                                                              : nullptr);
  kx::Pkcs7Ptr bundle(input != nullptr ? PEM_read_bio_PKCS7(input.get(), nullptr, nullptr, nullptr) : nullptr);
  if (bundle == nullptr) {
    LogError("[%s] PEM_read_bio_PKCS7 PKCS7 Certificate error:%ld", kName, static_cast<long>(kx::kCertReadFailed));
    return Fail(kx::kCertReadFailed);
  }
  STACK_OF(X509)* certificates = BundleCertificates(bundle.get());
  if (certificates == nullptr) {
    LogError("[%s] Convert PKCS7 Certificate error:%ld", kName, static_cast<long>(kx::kCertPkcs7NotSigned));
    return Fail(kx::kCertPkcs7NotSigned);
  }
  kx::BignumPtr wanted(modulus != nullptr && modulusLength <= INT_MAX
                           ? BN_bin2bn(modulus, static_cast<int>(modulusLength), nullptr)
                           : nullptr);
  for (int i = 0; wanted != nullptr && i < sk_X509_num(certificates); ++i) {
    X509* certificate = sk_X509_value(certificates, i);
    kx::BignumPtr n = kx::RsaModulus(X509_get0_pubkey(certificate));
    if (n == nullptr || BN_cmp(n.get(), wanted.get()) != 0) continue;
    kx::BioPtr output(BIO_new(BIO_s_mem()));
    if (output == nullptr || PEM_write_bio_X509(output.get(), certificate) != 1) break;
    certificatePem = PendingText(output.get());
    return mErrorCode;
  }
  LogError("[%s] Can not find the match priate key.", kName);
  return Fail(kx::kCertNoMatchingKeyPair);
}

ResultCode CertificateUtility::ConvertP7CertToX509(const unsigned char* p7Pem, std::uint64_t p7PemLength,
                                                   kx::X509Ptr& certificate) {
  static constexpr const char* kName = "ConvertP7CertToX509";
  mErrorCode = 0;
  kx::BioPtr input(BIO_new(BIO_s_mem()));
  if (input == nullptr || p7Pem == nullptr || p7PemLength > INT_MAX ||
      BIO_write(input.get(), p7Pem, static_cast<int>(p7PemLength)) < static_cast<int>(p7PemLength)) {
    LogError("[%s] BIO_write PKCS#7 certificate fail.", kName);
    return Fail(kx::kCertBioWriteFailed);
  }
  kx::Pkcs7Ptr bundle(PEM_read_bio_PKCS7(input.get(), nullptr, nullptr, nullptr));
  if (bundle == nullptr) {
    LogError("[%s] PEM_read_bio_PKCS7 PKCS7 Certificate error:%ld", kName, static_cast<long>(kx::kCertReadFailed));
    return Fail(kx::kCertReadFailed);
  }
  STACK_OF(X509)* certificates = BundleCertificates(bundle.get());
  if (certificates == nullptr) {
    LogError("[%s] Convert PKCS7 Certificate error:%ld", kName, static_cast<long>(kx::kCertPkcs7NotSigned));
    return Fail(kx::kCertPkcs7NotSigned);
  }
  const int count = sk_X509_num(certificates);
  std::vector<CommonNameSlot> issuers;
  try {
    issuers.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
  } catch (const std::bad_alloc&) {
    LogError("[%s] Can not allocate enough memory.", kName);
    return Fail(kx::kCertNoMemory);
  }
  if (count == 1) {
    X509* only = sk_X509_value(certificates, 0);
    if (only == nullptr || X509_up_ref(only) != 1) {
      LogError("[%s] Can not find the match priate key.", kName);
      return Fail(kx::kCertNoMatchingKeyPair);
    }
    certificate.reset(only);
    return mErrorCode;
  }
  if (count <= 0) {
    LogError("[%s] The Cert from PKCS7 format error.", kName);
    return Fail(kx::kCertPkcs7NotSigned);
  }
  for (int i = 0; i < count; ++i) issuers.push_back(CommonNameOf(X509_get_issuer_name(sk_X509_value(certificates, i))));

  // The end-entity certificate is the first whose subject names no certificate of the bundle as
  // its issuer.
  X509* endEntity = nullptr;
  for (int i = 0; i < count && endEntity == nullptr; ++i) {
    X509* candidate = sk_X509_value(certificates, i);
    const CommonNameSlot subject = CommonNameOf(X509_get_subject_name(candidate));
    bool isIssuer = false;
    for (const CommonNameSlot& slot : issuers) isIssuer = isIssuer || std::strcmp(slot.text, subject.text) == 0;
    if (!isIssuer) endEntity = candidate;
  }
  if (endEntity == nullptr || X509_up_ref(endEntity) != 1) {
    LogError("[%s] The Cert from PKCS7 format error.", kName);
    return Fail(kx::kCertPkcs7NotSigned);
  }
  certificate.reset(endEntity);

  const CommonNameSlot issuer = CommonNameOf(X509_get_issuer_name(endEntity));
  bool issuerFound = false;
  for (int i = 0; i < count && issuer.text[0] != '\0' && !issuerFound; ++i) {
    issuerFound =
        std::strcmp(CommonNameOf(X509_get_subject_name(sk_X509_value(certificates, i))).text, issuer.text) == 0;
  }
  if (!issuerFound) {
    LogError("[%s] The Cert from PKCS7 format error.", kName);
    return Fail(kx::kCertPkcs7NotSigned);
  }
  return mErrorCode;
}

ResultCode CertificateUtility::GetPublicKeyPEMFromCertPEM(const char* certificatePem, char* out,
                                                          std::uint64_t* capacity) {
  mErrorCode = 0;
  kx::BioPtr input(certificatePem != nullptr ? BIO_new_mem_buf(certificatePem, -1) : nullptr);
  if (input == nullptr) return Fail(kx::kCertBioWriteFailed);
  kx::X509Ptr certificate(PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr));
  if (certificate == nullptr) return Fail(kx::kCertReadFailed);
  EVP_PKEY* key = X509_get0_pubkey(certificate.get());
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return Fail(kx::kCertPublicKeyFailed);
  kx::BioPtr output(BIO_new(BIO_s_mem()));
  if (output == nullptr || PEM_write_bio_PUBKEY(output.get(), key) != 1) return Fail(kx::kCertBioWriteFailed);
  const std::string text = PendingText(output.get());
  if (out == nullptr || capacity == nullptr || text.size() >= *capacity) return Fail(kx::kCertNoMemory);
  std::memcpy(out, text.data(), text.size());
  *capacity = text.size();
  return mErrorCode;
}

// ---- Certificate getters -------------------------------------------------------------------

ResultCode CertificateUtility::GetX509CertSerialNumberDER(X509* certificate, Bytes& serial) {
  mErrorCode = 0;
  const ASN1_INTEGER* value = certificate != nullptr ? X509_get0_serialNumber(certificate) : nullptr;
  if (value == nullptr) {
    LogError("[%s] x509_cert_serial_number error:%ld", "GetX509CertSerialNumberDER", LastOpenSslError());
    return Fail(kx::kCertSerialFailed);
  }
  const unsigned char* data = ASN1_STRING_get0_data(value);
  serial.assign(data, data + ASN1_STRING_length(value));
  return mErrorCode;
}

ResultCode CertificateUtility::GetX509CertSubjectDER(X509* certificate, Bytes& subject) {
  mErrorCode = 0;
  X509_NAME* name = certificate != nullptr ? X509_get_subject_name(certificate) : nullptr;
  Bytes der;
  if (name == nullptr || !NameDer(name, der)) {
    LogError("[%s] X509_get_subject_name error:%ld", "GetX509CertSubjectDER", LastOpenSslError());
    return Fail(kx::kCertSubjectFailed);
  }
  subject = std::move(der);
  return mErrorCode;
}

ResultCode CertificateUtility::GetX509CertSubjectString(X509* certificate, std::string* subject,
                                                        std::string* commonName) {
  static constexpr const char* kName = "GetX509CertSubjectString";
  mErrorCode = 0;
  if (subject == nullptr) {
    LogError("[%s] error: output memory pointer is NULL", kName);
    return Fail(kx::kCertNoMemory);
  }
  X509_NAME* name = certificate != nullptr ? X509_get_subject_name(certificate) : nullptr;
  if (name == nullptr) {
    LogError("[%s] X509_get_subject_name error:%ld", kName, LastOpenSslError());
    return Fail(kx::kCertSubjectFailed);
  }
  *subject = NameText(name);
  const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) {
    LogError("[%s] X509_NAME_get_index_by_NID , can't find valid CN, error:%ld", kName, LastOpenSslError());
    return Fail(kx::kCertSubjectFailed);
  }
  if (commonName != nullptr) {
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    const auto* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(value));
    const auto length = static_cast<std::size_t>(ASN1_STRING_length(value));
    commonName->assign(data, strnlen(data, length));
  }
  return mErrorCode;
}

ResultCode CertificateUtility::GetX509CertIssuerString(X509* certificate, std::string& issuer) {
  mErrorCode = 0;
  X509_NAME* name = certificate != nullptr ? X509_get_issuer_name(certificate) : nullptr;
  if (name == nullptr) {
    LogError("[%s] X509_get_issuer_name error:%ld", "GetX509CertIssuerString", LastOpenSslError());
    return Fail(kx::kCertIssuerFailed);
  }
  issuer = NameText(name);
  return mErrorCode;
}

ResultCode CertificateUtility::GetX509CertSerialNumberString(X509* certificate, std::string& serial) {
  mErrorCode = 0;
  const ASN1_INTEGER* value = certificate != nullptr ? X509_get0_serialNumber(certificate) : nullptr;
  kx::BioPtr bio(BIO_new(BIO_s_mem()));
  if (value == nullptr || bio == nullptr || i2a_ASN1_INTEGER(bio.get(), value) < 0) {
    LogError("[%s] X509_get_serialNumber error:%ld", "GetX509CertSerialNumberString", LastOpenSslError());
    return Fail(kx::kCertSerialFailed);
  }
  serial = PendingText(bio.get());
  return mErrorCode;
}

ResultCode CertificateUtility::GetX509CertBeginDate(X509* certificate, std::string& date) {
  mErrorCode = 0;
  std::string text;
  if (certificate == nullptr || !ToDateText(X509_get0_notBefore(certificate), text)) {
    LogError("[%s] X509_get_notBefore error:%ld", "GetX509CertBeginDate", LastOpenSslError());
    return Fail(kx::kCertNotBeforeFailed);
  }
  date = std::move(text);
  return mErrorCode;
}

ResultCode CertificateUtility::GetX509CertEndDate(X509* certificate, std::string& date) {
  mErrorCode = 0;
  std::string text;
  if (certificate == nullptr || !ToDateText(X509_get0_notAfter(certificate), text)) {
    LogError("[%s] X509_get_notAfter error:%ld", "GetX509CertEndDate", LastOpenSslError());
    return Fail(kx::kCertNotAfterFailed);
  }
  date = std::move(text);
  return mErrorCode;
}

ResultCode CertificateUtility::GetX509CertExponentAndModulus(X509* certificate, Bytes& exponent, Bytes& modulus) {
  mErrorCode = 0;
  EVP_PKEY* key = certificate != nullptr ? X509_get0_pubkey(certificate) : nullptr;
  BIGNUM* e = nullptr;
  kx::BignumPtr n = kx::RsaModulus(key);
  if (n == nullptr || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
    LogError("[%s] X509_get_pubkey error:%ld", "GetX509CertExponentAndModulus", LastOpenSslError());
    return Fail(kx::kCertPublicKeyFailed);
  }
  kx::BignumPtr eOwner(e);
  exponent.assign(static_cast<std::size_t>(BN_num_bytes(e)), 0);
  BN_bn2bin(e, exponent.data());
  modulus.assign(static_cast<std::size_t>(BN_num_bytes(n.get())), 0);
  BN_bn2bin(n.get(), modulus.data());
  return mErrorCode;
}

// ---- PKCS#10 requests ------------------------------------------------------------------------

ResultCode CertificateUtility::InitX509RequestByPublicKeyValue(X509_REQ* request, const unsigned char* exponent,
                                                               std::uint64_t exponentLength,
                                                               const unsigned char* modulus,
                                                               std::uint64_t modulusLength) {
  static constexpr const char* kName = "InitX509RequestByPublicKeyValue";
  mErrorCode = 0;
  kx::EvpPkeyPtr key = kx::MakeRsaPublicKey(modulus, static_cast<std::size_t>(modulusLength), exponent,
                                            static_cast<std::size_t>(exponentLength));
  if (key == nullptr) {
    LogError("[%s] RSA_new error:%ld", kName, LastOpenSslError());
    return Fail(kx::kReqRsaKeyFailed);
  }
  if (request == nullptr || X509_REQ_set_version(request, 0) != 1) {
    LogError("[%s] X509_REQ_set_version error:%ld", kName, LastOpenSslError());
    return Fail(kx::kReqVersionFailed);
  }
  if (X509_REQ_set_pubkey(request, key.get()) != 1) {
    LogError("[%s] X509_REQ_set_pubkey error:%ld", kName, LastOpenSslError());
    return Fail(kx::kReqPublicKeyFailed);
  }
  const X509_ALGOR* algorithm = nullptr;
  X509_REQ_get0_signature(request, nullptr, &algorithm);
  X509_ALGOR_set0(const_cast<X509_ALGOR*>(algorithm), OBJ_nid2obj(NID_sha256WithRSAEncryption), V_ASN1_NULL, nullptr);
  return mErrorCode;
}

ResultCode CertificateUtility::SetX509RequestSubjectName(X509_REQ* request, const unsigned char* commonName,
                                                         std::uint64_t commonNameLength,
                                                         const unsigned char* organization,
                                                         std::uint64_t organizationLength,
                                                         const unsigned char* locality, std::uint64_t localityLength,
                                                         const unsigned char* state, std::uint64_t stateLength,
                                                         const unsigned char* country, std::uint64_t countryLength) {
  static constexpr const char* kName = "SetX509RequestSubjectName";
  mErrorCode = 0;
  kx::X509NamePtr name(X509_NAME_new());
  if (name == nullptr) return Fail(kx::kReqNameFailed);
  const unsigned char* values[] = {commonName, organization, locality, state, country};
  const std::uint64_t lengths[] = {commonNameLength, organizationLength, localityLength, stateLength, countryLength};
  for (int i = 0; i < 5; ++i) {
    if (values[i] == nullptr || lengths[i] == 0) continue;
    if (lengths[i] > INT_MAX || X509_NAME_add_entry_by_NID(name.get(), kAttributeNids[i], MBSTRING_UTF8, values[i],
                                                           static_cast<int>(lengths[i]), -1, 0) != 1) {
      LogError("[%s] X509_NAME_add_entry_by_NID(%s) error:%ld", kName, kAttributeNames[i], LastOpenSslError());
      mErrorCode = kx::kReqNameEntryFailed;
    }
  }
  if (mErrorCode != 0) return mErrorCode;
  if (request == nullptr || X509_REQ_set_subject_name(request, name.get()) != 1) {
    LogError("[%s] X509_REQ_set_subject_name error:%ld", kName, LastOpenSslError());
    return Fail(kx::kReqSubjectFailed);
  }
  return mErrorCode;
}

ResultCode CertificateUtility::GetX509RequestToSignData(X509_REQ* request, Bytes& toSign) {
  static constexpr const char* kName = "GetX509RequestToSignData";
  mErrorCode = 0;
  const int length = request != nullptr ? i2d_re_X509_REQ_tbs(request, nullptr) : 0;
  if (length <= 0) {
    LogError("[%s] i2d_X509_REQ_INFO(1) error:%ld", kName, LastOpenSslError());
    return Fail(kx::kReqEncodeFailed);
  }
  Bytes info(static_cast<std::size_t>(length));
  unsigned char* cursor = info.data();
  if (i2d_re_X509_REQ_tbs(request, &cursor) != length) {
    LogError("[%s] i2d_X509_REQ_INFO(2) error:%ld", kName, LastOpenSslError());
    return Fail(kx::kReqEncodeFailed);
  }
  unsigned char digestInfo[64];
  std::uint64_t digestInfoLength = sizeof digestInfo;
  if (OrbCryptoUtility().SHA256DigestInfo(info.data(), info.size(), digestInfo, &digestInfoLength) != kx::kOk) {
    LogError("[%s] i2d_X509_REQ_INFO(2) error:%ld", kName, LastOpenSslError());
    return Fail(kx::kReqEncodeFailed);
  }
  toSign.assign(digestInfo, digestInfo + digestInfoLength);
  return mErrorCode;
}

ResultCode CertificateUtility::SetX509RequestSignature(X509_REQ* request, const unsigned char* signature,
                                                       std::uint64_t signatureLength) {
  mErrorCode = 0;
  const ASN1_BIT_STRING* stored = nullptr;
  if (request != nullptr) X509_REQ_get0_signature(request, &stored, nullptr);
  auto* value = const_cast<ASN1_BIT_STRING*>(stored);
  // The request keeps a copy, so freeing it never touches the caller's buffer.
  if (value == nullptr || signatureLength > INT_MAX ||
      ASN1_BIT_STRING_set(value, const_cast<unsigned char*>(signature), static_cast<int>(signatureLength)) != 1) {
    return Fail(kx::kCertNoMemory);
  }
  // Whole octets: no unused bits, trailing zero bytes kept.
  value->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
  value->flags |= ASN1_STRING_FLAG_BITS_LEFT;
  return mErrorCode;
}

ResultCode CertificateUtility::ConvertX509RequestToPEM(X509_REQ* request, std::string& pem) {
  mErrorCode = 0;
  kx::BioPtr output(BIO_new(BIO_s_mem()));
  if (request == nullptr || output == nullptr || PEM_write_bio_X509_REQ(output.get(), request) != 1) {
    LogError("[%s] PEM_write_bio_X509_REQ error:%ld", "ConvertX509RequestToPEM", LastOpenSslError());
    return Fail(kx::kReqPemFailed);
  }
  pem = PendingText(output.get());
  return mErrorCode;
}

// ---- Hexadecimal text ------------------------------------------------------------------------

std::uint64_t CertificateUtility::BytesToHexString(const unsigned char* bytes, std::uint64_t count, char* text) {
  if (text == nullptr) return 0;
  if (bytes == nullptr) {
    text[0] = '\0';
    return 0;
  }
  return kx::HexEncode(bytes, count, text);
}

std::uint64_t CertificateUtility::HexStringToBytes(const char* text, std::uint64_t length, unsigned char* bytes) {
  if (text == nullptr || bytes == nullptr) return 0;
  return kx::HexDecode(text, length, bytes);
}
