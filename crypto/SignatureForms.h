#pragma once
// The forms a token's signature takes on its way to a page: the hash a request chose, the digest
// and DigestInfo an RSA key signs, and the DER ECDSA-Sig-Value (RFC 3279) an EC key's r||s
// becomes.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "crypto/OpenSslPtr.h"

namespace kx {

enum class HashChoice { Sha256, Sha384, Sha512 };

// "SHA-256", "SHA-384" or "SHA-512" (exactly); nullopt for any other text.
std::optional<HashChoice> HashNamed(std::string_view name);
const EVP_MD* HashMd(HashChoice hash);
// The digest name PKCS7Encoder takes ("SHA256", "SHA384", "SHA512").
const char* EncoderDigestName(HashChoice hash);

// The digest of `data` (empty when it cannot be made).
std::vector<unsigned char> DigestOf(HashChoice hash, const unsigned char* data, std::size_t length);
// The DER DigestInfo (PKCS#1) of a digest made with `hash`; empty when it cannot be made.
std::vector<unsigned char> DigestInfoOf(HashChoice hash, const std::vector<unsigned char>& digest);

// The DER ECDSA-Sig-Value of the r||s a PKCS#11 token answers for CKM_ECDSA (r and s of equal
// length); empty when `raw` is not of that form.
std::vector<unsigned char> EcdsaDerFromRaw(const unsigned char* raw, std::size_t length);

// The certificate's key family: EVP_PKEY_RSA, EVP_PKEY_EC, or EVP_PKEY_NONE (none or another).
int KeyFamilyOf(X509* certificate);

// The DER OID of CKA_EC_PARAMS for "P-256", "P-384" or "P-521"; empty for any other name.
std::vector<unsigned char> EcParamsOfCurve(std::string_view curve);
// The public key a token's EC key object describes: CKA_EC_PARAMS (a named curve's OID) and
// CKA_EC_POINT (the point as a DER OCTET STRING, or bare as some modules give it). Null when
// they do not make a point on a curve OpenSSL knows.
EvpPkeyPtr MakeEcPublicKey(const std::vector<unsigned char>& ecParams, const std::vector<unsigned char>& ecPoint);
// The uncompressed point of an EC public key (empty for another key).
std::vector<unsigned char> EcPointOf(const EVP_PKEY* key);

}  // namespace kx
