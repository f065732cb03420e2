/*
 * Converts between the forms that hashes, signatures and EC keys take in requests, in OpenSSL and
 * on a PKCS#11 token. For an RSA key the path is a hash name to HashChoice, then DigestOf, then
 * DigestInfoOf with the same choice; for an EC key the raw token signature goes through
 * EcdsaDerFromRaw. The curve functions map a name to the token's parameter bytes and turn a
 * token's EC attributes into an OpenSSL key and back to a point. Nothing is remembered between
 * calls, and a failed conversion gives an empty vector or a null key, which callers must test.
 */
#include "crypto/SignatureForms.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>

#include "crypto/OpenSslPtr.h"

namespace kx {

std::optional<HashChoice> HashNamed(std::string_view name) {
  if (name == "SHA-256") return HashChoice::Sha256;
  if (name == "SHA-384") return HashChoice::Sha384;
  if (name == "SHA-512") return HashChoice::Sha512;
  return std::nullopt;
}

// The switch has no default, and any value other than the two larger hashes reaches the SHA-256
// return.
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

// The spelling matters: PKCS7Encoder takes an unknown name, even "SHA-256" with its hyphen, as
// SHA-1.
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
  // Gives EVP_Digest a valid address when empty input comes with a null pointer; with length 0 the
  // byte is not read.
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
  // PKCS#1 expects an explicit NULL parameter beside the hash OID. For SHA-256 the result is 19
  // bytes of prefix and the 32-byte digest, 51 in all. Both pointers belong to `info` and are not
  // freed here.
  if (X509_ALGOR_set0(algorithm, OBJ_nid2obj(EVP_MD_get_type(HashMd(hash))), V_ASN1_NULL, nullptr) != 1 ||
      ASN1_OCTET_STRING_set(value, digest.data(), static_cast<int>(digest.size())) != 1)
    return {};
  const int length = i2d_X509_SIG(info.get(), nullptr);
  if (length <= 0) return {};
  std::vector<unsigned char> der(static_cast<std::size_t>(length));
  // i2d moves the pointer it is given past the output, so it gets a copy.
  unsigned char* cursor = der.data();
  if (i2d_X509_SIG(info.get(), &cursor) != length) return {};
  return der;
}

// A 64-byte input splits into two 32-byte big-endian numbers. DER drops leading zeros and puts a
// zero byte before a set top bit, so the output length varies, up to 72 bytes here.
std::vector<unsigned char> EcdsaDerFromRaw(const unsigned char* raw, std::size_t length) {
  if (raw == nullptr || length == 0 || length % 2 != 0) return {};
  const int half = static_cast<int>(length / 2);
  BIGNUM* r = BN_bin2bn(raw, half, nullptr);
  BIGNUM* s = BN_bin2bn(raw + half, half, nullptr);
  ECDSA_SIG* signature = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes over r and s only on success, so this branch frees all three, while later
  // the signature alone is freed.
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

std::vector<unsigned char> EcParamsOfCurve(std::string_view curve) {
  const int nid = curve == "P-256"   ? NID_X9_62_prime256v1
                  : curve == "P-384" ? NID_secp384r1
                  : curve == "P-521" ? NID_secp521r1
                                     : NID_undef;
  // OBJ_nid2obj has an object even for NID_undef, hence the test first. For "P-256" the encoding
  // is 10 bytes: tag, length and 8 OID bytes.
  const ASN1_OBJECT* oid = nid != NID_undef ? OBJ_nid2obj(nid) : nullptr;
  const int length = oid != nullptr ? i2d_ASN1_OBJECT(oid, nullptr) : 0;
  if (length <= 0) return {};
  std::vector<unsigned char> der(static_cast<std::size_t>(length));
  unsigned char* cursor = der.data();
  if (i2d_ASN1_OBJECT(oid, &cursor) != length) return {};
  return der;
}

EvpPkeyPtr MakeEcPublicKey(const std::vector<unsigned char>& ecParams, const std::vector<unsigned char>& ecPoint) {
  const unsigned char* cursor = ecParams.data();
  ASN1_OBJECT* oid = d2i_ASN1_OBJECT(nullptr, &cursor, static_cast<long>(ecParams.size()));
  const int nid = oid != nullptr ? OBJ_obj2nid(oid) : NID_undef;
  ASN1_OBJECT_free(oid);
  const char* group = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
  if (group == nullptr) return nullptr;
  // The point: a DER OCTET STRING around it, or the bare point.
  std::vector<unsigned char> point;
  cursor = ecPoint.data();
  // The wrapped reading counts only if it uses up the whole buffer: a bare uncompressed point also
  // begins with 0x04, the OCTET STRING tag. A wrapped P-256 point has 67 bytes, a bare one 65.
  if (ASN1_OCTET_STRING* wrapped = d2i_ASN1_OCTET_STRING(nullptr, &cursor, static_cast<long>(ecPoint.size()));
      wrapped != nullptr && cursor == ecPoint.data() + ecPoint.size()) {
    point.assign(ASN1_STRING_get0_data(wrapped), ASN1_STRING_get0_data(wrapped) + ASN1_STRING_length(wrapped));
    ASN1_OCTET_STRING_free(wrapped);
  } else {
    ASN1_OCTET_STRING_free(wrapped);
    point = ecPoint;
  }
  if (point.empty()) return nullptr;
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  // The builder keeps references to `group` and `point` until OSSL_PARAM_BLD_to_param copies them,
  // so both must live until then.
  if (build != nullptr && OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1)
    params = OSSL_PARAM_BLD_to_param(build);
  OSSL_PARAM_BLD_free(build);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* context = params != nullptr ? EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr) : nullptr;
  if (context == nullptr || EVP_PKEY_fromdata_init(context) != 1 ||
      EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    key = nullptr;
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  return EvpPkeyPtr(key);
}

std::vector<unsigned char> EcPointOf(const EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return {};
  std::size_t length = 0;
  // The first call only asks for the size; the second fills the buffer.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length) != 1 || length == 0) return {};
  std::vector<unsigned char> point(length);
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) != 1)
    return {};
  point.resize(length);
  return point;
}

// The key is borrowed from the certificate and not freed. RSA-PSS keys have their own id and so
// give EVP_PKEY_NONE.
int KeyFamilyOf(X509* certificate) {
  const EVP_PKEY* key = certificate != nullptr ? X509_get0_pubkey(certificate) : nullptr;
  const int family = key != nullptr ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE;
  return family == EVP_PKEY_RSA || family == EVP_PKEY_EC ? family : EVP_PKEY_NONE;
}

}  // namespace kx
