#pragma once
// An RSA public key object made from its big-endian modulus and exponent.
#include <cstddef>

#include "crypto/OpenSslPtr.h"

namespace kx {

// Null when the numbers are missing or OpenSSL refuses them.
EvpPkeyPtr MakeRsaPublicKey(const unsigned char* modulus, std::size_t modulusLength, const unsigned char* exponent,
                            std::size_t exponentLength);

// The modulus of an RSA key (null for other key types).
BignumPtr RsaModulus(const EVP_PKEY* key);

}  // namespace kx
