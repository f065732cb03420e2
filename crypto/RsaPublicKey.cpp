/*
 * Turns big-endian RSA numbers into an OpenSSL public key by way of a parameter list, and reads
 * the modulus back out of a key as a number the caller owns.
 */
#include "crypto/RsaPublicKey.h"

#include <openssl/core_names.h>

#include <climits>

namespace kx {

EvpPkeyPtr MakeRsaPublicKey(const unsigned char* modulus, std::size_t modulusLength, const unsigned char* exponent,
                            std::size_t exponentLength) {
  if (modulus == nullptr || exponent == nullptr || modulusLength == 0 || exponentLength == 0 ||
      modulusLength > INT_MAX || exponentLength > INT_MAX) {
    return nullptr;
  }
  // Leading zero bytes do not change the value; the exponent bytes 01 00 01 give 65537.
  BignumPtr n(BN_bin2bn(modulus, static_cast<int>(modulusLength), nullptr));
  BignumPtr e(BN_bin2bn(exponent, static_cast<int>(exponentLength), nullptr));
  OsslParamBldPtr builder(OSSL_PARAM_BLD_new());
  if (n == nullptr || e == nullptr || builder == nullptr || BN_is_zero(n.get()) || BN_is_zero(e.get()) ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return nullptr;
  }
  // The builder only points at n and e until this call copies their values, so both must live this
  // far.
  OsslParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
  EvpPkeyCtxPtr factory(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* made = nullptr;
  if (params == nullptr || factory == nullptr || EVP_PKEY_fromdata_init(factory.get()) != 1 ||
      EVP_PKEY_fromdata(factory.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return EvpPkeyPtr(made);
}

BignumPtr RsaModulus(const EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return nullptr;
  // Starting from null makes OpenSSL allocate the number, which the returned pointer then frees.
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return nullptr;
  return BignumPtr(n);
}

}  // namespace kx
