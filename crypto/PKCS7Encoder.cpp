#include "crypto/PKCS7Encoder.h"

#include <openssl/err.h>
#include <openssl/ess.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "crypto/OpenSslPtr.h"
#include "crypto/OrbCryptoUtility.h"

namespace {

// The comparison is case-sensitive: "sha256" falls through to SHA-1, and so does a null name,
// which is turned into an empty string first.
const EVP_MD* DigestNamed(const char* name) {
  const std::string digest = name != nullptr ? name : "";
  if (digest == "MD5") return EVP_md5();
  if (digest == "SHA256") return EVP_sha256();
  if (digest == "SHA384") return EVP_sha384();
  if (digest == "SHA512") return EVP_sha512();
  return EVP_sha1();
}

// An AlgorithmIdentifier with a NULL parameter.
bool SetAlgorithm(X509_ALGOR* algorithm, int nid) {
  return X509_ALGOR_set0(algorithm, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr) == 1;
}

// An RSA signature is as long as its modulus, so 512 bytes hold one from a key of up to 4096 bits.
constexpr std::size_t kSignatureCapacity = 512;

// rsaEncryption for an RSA key (as PKCS#7 names it), ecdsa-with-SHA256/384/512 for an EC key.
int SignatureAlgorithmOf(X509* signer, const EVP_MD* md) {
  const EVP_PKEY* key = signer != nullptr ? X509_get0_pubkey(signer) : nullptr;
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return NID_rsaEncryption;
  switch (EVP_MD_get_type(md)) {
    case NID_sha384:
      return NID_ecdsa_with_SHA384;
    case NID_sha512:
      return NID_ecdsa_with_SHA512;
    default:
      return NID_ecdsa_with_SHA256;
  }
}

}  // namespace

// The lambda keeps a reference to the token but its own copy of the key handle.
PKCS7Encoder::PKCS7Encoder(OrbPKCS11Utility& token, CK_OBJECT_HANDLE key)
    : mSign([&token, key](const unsigned char* certificate, CK_ULONG certificateLength, const char* digestName,
                          const unsigned char* attributes, CK_ULONG attributesLength, unsigned char* signature,
                          CK_ULONG* signatureLength) {
        return token.sign_pkcs7_by_private_key(key, certificate, certificateLength, digestName, attributes,
                                               attributesLength, signature, signatureLength);
      }) {}

void PKCS7Encoder::SetError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(mErrorMsg.data(), mErrorMsg.size(), format, args);
  va_end(args);
}

// The old pair is dropped first, so an early return leaves an empty cache and never new bytes
// beside an old certificate.
void PKCS7Encoder::setSigner(const unsigned char* certificate, std::size_t certificateLength, kx::X509Ptr decoded) {
  mSigner.reset();
  mSignerBytes.clear();
  if (certificate == nullptr || certificateLength == 0 || decoded == nullptr ||
      X509_get0_pubkey(decoded.get()) == nullptr) {
    return;
  }
  try {
    mSignerBytes.assign(certificate, certificate + certificateLength);
  } catch (const std::bad_alloc&) {
    return;  // encodePKCS7 tries again and reports it
  }
  // Set last: a non-null mSigner tells encodePKCS7 that mSignerBytes holds the matching bytes.
  mSigner = std::move(decoded);
}

kx::ResultCode PKCS7Encoder::encodePKCS7(std::string_view text, const unsigned char* certificate,
                                         std::uint64_t certificateLength, const char* digestName) {
  static constexpr const char* kName = "encodePKCS7";
  static constexpr const char* kOctetStringFailed = "[%s] -> error during M_ASN1_OCTET_STRING_set";
  const std::size_t textLength = text.size();
  const auto* textBytes = reinterpret_cast<const unsigned char*>(text.data());

  // 1-2. The digest of the text.
  const EVP_MD* md = DigestNamed(digestName);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(textBytes, textLength, digest, &digestLength, md, nullptr) != 1) {
    SetError("%s -> error %d during EVP_Digest", kName, ERR_GET_REASON(ERR_get_error()));
    return kx::kCryptoDigest;
  }

  // 3-4. The signer certificate, decoded once for as long as the same bytes come back.
  if (certificate == nullptr || certificateLength == 0 || certificateLength > LONG_MAX) {
    mSigner.reset();
    mSignerBytes.clear();
    SetError("[%s] -> d2i_X509 convert certificate fail", kName);
    return kx::kCertReadFailed;
  }
  if (mSigner == nullptr || mSignerBytes.size() != certificateLength ||
      std::memcmp(mSignerBytes.data(), certificate, certificateLength) != 0) {
    mSigner.reset();
    mSignerBytes.clear();
    try {
      mSignerBytes.assign(certificate, certificate + certificateLength);
    } catch (const std::bad_alloc&) {
      return kx::kCertNoMemory;  // no room for the copy; no message
    }
    const unsigned char* cursor = mSignerBytes.data();
    kx::X509Ptr decoded(d2i_X509(nullptr, &cursor, static_cast<long>(mSignerBytes.size())));
    if (decoded == nullptr) {
      mSignerBytes.clear();
      SetError("[%s] -> d2i_X509 convert certificate fail", kName);
      return kx::kCertReadFailed;
    }
    if (X509_get0_pubkey(decoded.get()) == nullptr) {
      mSignerBytes.clear();
      SetError("[%s] -> X509_get_pubkey fail", kName);
      return kx::kCertPublicKeyFailed;
    }
    mSigner = std::move(decoded);
  }
  X509* const signer = mSigner.get();
  const std::vector<unsigned char>& certificateBytes = mSignerBytes;

  // 5. The signer information.
  kx::Pkcs7SignerInfoPtr signerInfo(PKCS7_SIGNER_INFO_new());
  if (signerInfo == nullptr || ASN1_INTEGER_set(signerInfo->version, 1) != 1 ||
      X509_NAME_set(&signerInfo->issuer_and_serial->issuer, X509_get_issuer_name(signer)) != 1) {
    SetError(kOctetStringFailed, kName);
    return kx::kCertPkcs7NotSigned;
  }
  ASN1_INTEGER* serial = ASN1_INTEGER_dup(X509_get0_serialNumber(signer));
  if (serial == nullptr || !SetAlgorithm(signerInfo->digest_alg, EVP_MD_get_type(md))) {
    ASN1_INTEGER_free(serial);
    SetError(kOctetStringFailed, kName);
    return kx::kCertPkcs7NotSigned;
  }
  ASN1_INTEGER_free(signerInfo->issuer_and_serial->serial);
  signerInfo->issuer_and_serial->serial = serial;

  // 6. Authenticated attributes: content type, message digest, signing time.
  kx::Asn1OctetStringPtr messageDigest(ASN1_OCTET_STRING_new());
  if (messageDigest == nullptr ||
      ASN1_OCTET_STRING_set(messageDigest.get(), digest, static_cast<int>(digestLength)) != 1) {
    SetError(kOctetStringFailed, kName);
    return kx::kCertPkcs7NotSigned;
  }
  kx::Asn1TimePtr signingTime(ASN1_UTCTIME_adj(nullptr, std::time(nullptr), 0, 0));
  if (signingTime == nullptr ||
      PKCS7_add_signed_attribute(signerInfo.get(), NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data)) !=
          1 ||
      PKCS7_add_signed_attribute(signerInfo.get(), NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, messageDigest.get()) !=
          1) {
    SetError(kOctetStringFailed, kName);
    return kx::kCertPkcs7NotSigned;
  }
  messageDigest.release();  // owned by the attribute now
  if (PKCS7_add_signed_attribute(signerInfo.get(), NID_pkcs9_signingTime, V_ASN1_UTCTIME, signingTime.get()) != 1) {
    SetError(kOctetStringFailed, kName);
    return kx::kCertPkcs7NotSigned;
  }
  signingTime.release();
  if (mForm.signingCertificateV2) {
    // ESS signing-certificate-v2 (RFC 5035): the SHA-256 hash of the signer certificate with its
    // issuer and serial number, as CAdES-BES requires.
    kx::EssSigningCertV2Ptr essCertificate(OSSL_ESS_signing_cert_v2_new_init(EVP_sha256(), signer, nullptr, 1));
    unsigned char* encoded = nullptr;
    const int encodedLength = essCertificate != nullptr ? i2d_ESS_SIGNING_CERT_V2(essCertificate.get(), &encoded) : 0;
    kx::OpenSslBytes encodedOwner(encoded);
    kx::Asn1StringPtr sequence(ASN1_STRING_new());
    if (encodedLength <= 0 || sequence == nullptr || ASN1_STRING_set(sequence.get(), encoded, encodedLength) != 1 ||
        PKCS7_add_signed_attribute(signerInfo.get(), NID_id_smime_aa_signingCertificateV2, V_ASN1_SEQUENCE,
                                   sequence.get()) != 1) {
      SetError(kOctetStringFailed, kName);
      return kx::kCertPkcs7NotSigned;
    }
    sequence.release();
  }

  // 7. The DER SET OF the attributes: what the token signs.
  unsigned char* attributes = nullptr;
  const int attributesLength =
      ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(signerInfo->auth_attr), &attributes, ASN1_ITEM_rptr(PKCS7_ATTR_SIGN));
  kx::OpenSslBytes attributesOwner(attributes);
  if (attributesLength <= 0) {
    SetError(kOctetStringFailed, kName);
    return kx::kCertPkcs7NotSigned;
  }

  // 8. The token signs (SHA-256 with RSA).
  unsigned char signature[kSignatureCapacity] = {};
  CK_ULONG signatureLength = kSignatureCapacity;
  const CK_RV signed_ = mSign(certificateBytes.data(), static_cast<CK_ULONG>(certificateBytes.size()), digestName,
                              attributes, static_cast<CK_ULONG>(attributesLength), signature, &signatureLength);
  if (signed_ != CKR_OK) return signed_;

  // 9. The signature value, as long as the token made it; its algorithm that of the signer's key
  // (an EC key's signature is the DER ECDSA-Sig-Value, with ecdsa-with-SHA*).
  const int signatureAlgorithm = SignatureAlgorithmOf(signer, md);
  // ecdsa-with-SHA* carries no parameters (RFC 5758); rsaEncryption a NULL.
  const bool algorithmSet =
      signatureAlgorithm == NID_rsaEncryption
          ? SetAlgorithm(signerInfo->digest_enc_alg, signatureAlgorithm)
          : X509_ALGOR_set0(signerInfo->digest_enc_alg, OBJ_nid2obj(signatureAlgorithm), V_ASN1_UNDEF, nullptr) == 1;
  if (!algorithmSet || signatureLength > kSignatureCapacity ||
      ASN1_STRING_set(signerInfo->enc_digest, signature, static_cast<int>(signatureLength)) != 1) {
    SetError(kOctetStringFailed, kName);
    return kx::kCertPkcs7NotSigned;
  }

  // 10-11. The signed data around it, with the text as content.
  kx::Pkcs7Ptr p7(PKCS7_new());
  if (p7 == nullptr || PKCS7_set_type(p7.get(), NID_pkcs7_signed) != 1 ||
      PKCS7_content_new(p7.get(), NID_pkcs7_data) != 1 || PKCS7_add_certificate(p7.get(), signer) != 1) {
    SetError(kOctetStringFailed, kName);
    return kx::kCertPkcs7NotSigned;
  }
  if (PKCS7_add_signer(p7.get(), signerInfo.get()) != 1) {
    SetError(kOctetStringFailed, kName);
    return kx::kCertPkcs7NotSigned;
  }
  signerInfo.release();  // owned by the signed data now
  ASN1_OCTET_STRING* content = p7->d.sign->contents->d.data;
  if (content == nullptr || textLength > INT_MAX ||
      ASN1_OCTET_STRING_set(content, textBytes, static_cast<int>(textLength)) != 1) {
    SetError(kOctetStringFailed, kName);
    return kx::kCertPkcs7NotSigned;
  }
  if (mForm.detached && PKCS7_set_detached(p7.get(), 1) != 1) {
    SetError(kOctetStringFailed, kName);
    return kx::kCertPkcs7NotSigned;
  }
  unsigned char* der = nullptr;
  const int derLength = i2d_PKCS7(p7.get(), &der);
  kx::OpenSslBytes derOwner(der);
  if (derLength <= 0) {
    SetError(kOctetStringFailed, kName);
    return kx::kCertPkcs7NotSigned;
  }
  mSignature.assign(der, der + derLength);
  mSignatureLength = static_cast<std::uint32_t>(derLength);
  return kx::kOk;
}

// Only the size query writes the length. With a 1500-byte result, a length of 0 becomes 1500,
// while 100 stays 100 and sets a message.
kx::ResultCode PKCS7Encoder::getPKCS7Signature(unsigned char* buffer, std::uint64_t* length) {
  if (length == nullptr) return kx::kCertNoMemory;
  if (buffer == nullptr || *length == 0) {
    *length = mSignatureLength;
    return kx::kCertNoMemory;
  }
  if (*length < mSignatureLength) {
    SetError("[%s] -> memory for signature is too small", "getPKCS7Signature");
    return kx::kCertNoMemory;
  }
  if (mSignatureLength > 0) std::memcpy(buffer, mSignature.data(), mSignatureLength);
  return kx::kOk;
}

// kCryptoOutputTooSmall is the normal answer to a size query, so it passes through without
// replacing the stored message.
kx::ResultCode PKCS7Encoder::getBase64Signature(char* buffer, std::uint64_t* length) {
  const kx::ResultCode code = OrbCryptoUtility().Base64Encode(mSignature.data(), mSignatureLength, buffer, length);
  if (code != kx::kOk && code != kx::kCryptoOutputTooSmall) {
    SetError("[%s] -> call OrbCryptoUtility.Base64Encode failed.", "getBase64Signature");
  }
  return code;
}
