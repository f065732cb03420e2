#include "crypto/SignatureForms.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include "crypto/OpenSslPtr.h"

namespace kx {

std::optional<HashChoice> HashNamed(std::string_view name) {
  if (name == "SHA-256") return HashChoice::Sha256;
  if (name == "SHA-384") return HashChoice::Sha384;
  if (name == "SHA-512") return HashChoice::Sha512;
  return std::nullopt;
}

const EVP_MD* HashMd(HashChoice hash) {
  switch (hash) {
    case HashChoice::Sha384:
      return EVP_sha384();
    case HashChoice::Sha512:
      return EVP_sha512();
    case HashChoice::Sha256:
      break;
  }
  return EVP_sha256();
}

const char* EncoderDigestName(HashChoice hash) {
  switch (hash) {
    case HashChoice::Sha384:
      return "SHA384";
    case HashChoice::Sha512:
      return "SHA512";
    case HashChoice::Sha256:
      break;
  }
  return "SHA256";
}

std::vector<unsigned char> DigestOf(HashChoice hash, const unsigned char* data, std::size_t length) {
  std::vector<unsigned char> digest(EVP_MAX_MD_SIZE, 0);
  unsigned int digestLength = 0;
  static const unsigned char kNothing = 0;
  if (EVP_Digest(data != nullptr ? data : &kNothing, length, digest.data(), &digestLength, HashMd(hash), nullptr) != 1)
    return {};
  digest.resize(digestLength);
  return digest;
}

std::vector<unsigned char> DigestInfoOf(HashChoice hash, const std::vector<unsigned char>& digest) {
  X509SigPtr info(X509_SIG_new());
  if (info == nullptr) return {};
  X509_ALGOR* algorithm = nullptr;
  ASN1_OCTET_STRING* value = nullptr;
  X509_SIG_getm(info.get(), &algorithm, &value);
  if (X509_ALGOR_set0(algorithm, OBJ_nid2obj(EVP_MD_get_type(HashMd(hash))), V_ASN1_NULL, nullptr) != 1 ||
      ASN1_OCTET_STRING_set(value, digest.data(), static_cast<int>(digest.size())) != 1)
    return {};
  const int length = i2d_X509_SIG(info.get(), nullptr);
  if (length <= 0) return {};
  std::vector<unsigned char> der(static_cast<std::size_t>(length));
  unsigned char* cursor = der.data();
  if (i2d_X509_SIG(info.get(), &cursor) != length) return {};
  return der;
}

std::vector<unsigned char> EcdsaDerFromRaw(const unsigned char* raw, std::size_t length) {
  if (raw == nullptr || length == 0 || length % 2 != 0) return {};
  const int half = static_cast<int>(length / 2);
  BIGNUM* r = BN_bin2bn(raw, half, nullptr);
  BIGNUM* s = BN_bin2bn(raw + half, half, nullptr);
  ECDSA_SIG* signature = ECDSA_SIG_new();
  if (r == nullptr || s == nullptr || signature == nullptr || ECDSA_SIG_set0(signature, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(signature);
    return {};
  }
  unsigned char* der = nullptr;
  const int derLength = i2d_ECDSA_SIG(signature, &der);
  ECDSA_SIG_free(signature);
  if (derLength <= 0) return {};
  std::vector<unsigned char> out(der, der + derLength);
  OPENSSL_free(der);
  return out;
}

int KeyFamilyOf(X509* certificate) {
  const EVP_PKEY* key = certificate != nullptr ? X509_get0_pubkey(certificate) : nullptr;
  const int family = key != nullptr ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE;
  return family == EVP_PKEY_RSA || family == EVP_PKEY_EC ? family : EVP_PKEY_NONE;
}

}  // namespace kx
