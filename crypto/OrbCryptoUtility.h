#pragma once
// Stateless symmetric and asymmetric helpers used by the request handlers apart from the token:
// Base64, hexadecimal text, random bytes, the SHA-256 DigestInfo, single DES, Triple-DES, AES and
// RSA public-key encryption. Make an instance on the stack and call it.
//
// Size query: an operation with an in/out length (`outLength`) called without an output, with an
// in/out length of 0 or (where the operation checks it) one below the needed size writes the
// needed size into `*outLength` and returns kx::kCryptoOutputTooSmall (0x3007); the caller
// allocates and calls again. On success `*outLength` holds the number of bytes written.
//
// The operations write no messages and no log; a failed operation leaves its output undefined
// except where it reports a size.
#include <cstdint>

#include "base/ErrorCodes.h"

class OrbCryptoUtility {
 public:
  // Cipher type numbers of TripleDESEncrypt, AESEncrypt and AESDecrypt (3 is not used).
  enum CipherType : int {
    kTripleDes2KeyEcb = 0,  // key 16 bytes (K1, K2, K1)
    kTripleDes3KeyEcb = 1,  // key 24 bytes
    kTripleDes2KeyCbc = 2,  // key 16 bytes, all-zero IV
    kAes128Ecb = 4,
    kAes192Ecb = 5,
    kAes256Ecb = 6,
    kAes128Cbc = 7,
    kAes192Cbc = 8,
    kAes256Cbc = 9,
  };
  // RSA padding numbers (OpenSSL's): 1 PKCS #1 v1.5, 2 SSLv23, 3 none, 4 OAEP, 5 X9.31.
  static constexpr int kPaddingPkcs1 = 1;
  static constexpr int kPaddingNone = 3;

  // One line of Base64 (standard alphabet, "=" padding, no line breaks) and a zero byte.
  // `*outLength` counts the text only: the buffer needs *outLength + 1 bytes. The needed size is
  // reported in both the success and the size-query case.
  kx::ResultCode Base64Encode(const unsigned char* data, std::uint64_t length, char* out,
                              std::uint64_t* outLength) const;
  // Decodes zero-terminated Base64 text of `length` characters. The needed size is length * 3 / 4
  // less one per trailing "="; the text counts as broken into lines only when its character at
  // index 65 is a line feed. Never writes more than the capacity in `*outLength`. Text that does
  // not decode gives 0 bytes and code 0.
  kx::ResultCode Base64Decode(const char* text, std::uint64_t length, unsigned char* out,
                              std::uint64_t* outLength) const;

  // Two upper-case hexadecimal digits per byte, then a zero byte (2 * count + 1 bytes). Returns count.
  int HexEncode(const unsigned char* bytes, int count, char* text) const;
  // One byte per pair of hexadecimal digits (either case). Stops before a pair that is not
  // hexadecimal and before a lone last character, so it never reads past `length` characters.
  // Returns the number of bytes written (at most length / 2).
  int HexDecode(const char* text, int length, unsigned char* bytes) const;

  // `count` random bytes; count must be a multiple of 8 (else 0x3004 and nothing is written).
  kx::ResultCode RandomBytes(int count, unsigned char* out) const;

  // The 51-byte DER DigestInfo of the SHA-256 digest (what a raw PKCS #1 v1.5 signing signs).
  kx::ResultCode SHA256DigestInfo(const unsigned char* data, std::uint64_t length, unsigned char* out,
                                  std::uint64_t* outLength) const;

  // Single DES, ECB, PKCS #5 padding (a whole block is added to a multiple of 8). Key: 8 bytes.
  kx::ResultCode DESEncrypt(const unsigned char* key, const unsigned char* data, std::uint64_t length,
                            unsigned char* out, std::uint64_t* outLength) const;
  // Single DES, ECB; removes the padding and writes a zero byte after the plaintext, so the output
  // needs the ciphertext length + 1 bytes (a smaller capacity is a size query).
  kx::ResultCode DESDecrypt(const unsigned char* key, const unsigned char* data, std::uint64_t length,
                            unsigned char* out, std::uint64_t* outLength) const;

  // Triple-DES types 0..2. A length that is a multiple of 8 is encrypted without a padding block;
  // otherwise the last block is completed with PKCS #5 padding.
  kx::ResultCode TripleDESEncrypt(int type, const unsigned char* key, const unsigned char* data, std::uint64_t length,
                                  unsigned char* out, std::uint64_t* outLength) const;

  // AES types 4..9 with PKCS #7 padding (always at least one byte). The 16-byte IV is required,
  // also for the ECB types, which do not use it.
  kx::ResultCode AESEncrypt(int type, const unsigned char* key, const unsigned char* iv, const unsigned char* data,
                            std::uint64_t length, unsigned char* out, std::uint64_t* outLength) const;
  // AES types 4..9; a missing IV counts as all zero. The output needs the ciphertext length (a
  // smaller capacity is a size query); no terminator is written.
  kx::ResultCode AESDecrypt(int type, const unsigned char* key, const unsigned char* iv, const unsigned char* data,
                            std::uint64_t length, unsigned char* out, std::uint64_t* outLength) const;

  // RSA encryption with a "PUBLIC KEY" PEM text (zero-terminated) and padding 1..5.
  kx::ResultCode RSAPublicEncryptPEM(const char* pem, int padding, const unsigned char* data, std::uint64_t length,
                                     unsigned char* out, std::uint64_t* outLength) const;
  // RSA encryption with a bare big-endian modulus and exponent (at most 6 bytes; none means
  // 65537). The output must hold the modulus length.
  kx::ResultCode RSAPublicEncrypt(const unsigned char* modulus, std::uint64_t modulusLength, int padding,
                                  const unsigned char* data, std::uint64_t length, unsigned char* out,
                                  std::uint64_t* outLength, const unsigned char* exponent = nullptr,
                                  std::uint64_t exponentLength = 0) const;
};
