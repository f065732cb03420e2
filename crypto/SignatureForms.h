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

}  // namespace kx
