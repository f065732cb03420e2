#include "crypto/OrbCryptoUtility.h"

#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/Hex.h"
#include "crypto/OpenSslPtr.h"
#include "crypto/RsaPublicKey.h"

namespace {

using kx::ResultCode;

// Single DES lives only in OpenSSL 3's legacy provider. It is loaded into a library context of
// our own, so the rest of the process (TLS included) keeps the default algorithm set. The context
// and the fetched cipher live for the process.
const EVP_CIPHER* DesEcbCipher() {
  // The lambda runs once, on the first call, and concurrent first callers wait for it. A failed
  // load is remembered as well: the pointer then stays null, and each later DES call ends with
  // RunCipher's init code.
  static const EVP_CIPHER* const cipher = [] {
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    if (context == nullptr) return static_cast<EVP_CIPHER*>(nullptr);
    if (OSSL_PROVIDER_load(context, "legacy") == nullptr) return static_cast<EVP_CIPHER*>(nullptr);
    return EVP_CIPHER_fetch(context, "DES-ECB", nullptr);
  }();
  return cipher;
}

// Keys arrive without a length, so the type alone decides how many bytes are read from them: 16
// for the two-key modes, 24 for the three-key mode. An unknown type gives null, which
// TripleDESEncrypt turns into kCryptoModeUnsupported.
const EVP_CIPHER* TripleDesCipher(int type) {
  switch (type) {
    case OrbCryptoUtility::kTripleDes2KeyEcb:
      return EVP_des_ede_ecb();
    case OrbCryptoUtility::kTripleDes3KeyEcb:
      return EVP_des_ede3_ecb();
    case OrbCryptoUtility::kTripleDes2KeyCbc:
      return EVP_des_ede_cbc();
    default:
      return nullptr;
  }
}

// The type also fixes how much of the key is read: 16, 24 or 32 bytes for AES-128, AES-192 and
// AES-256. The key buffer must hold at least that much, since no length is passed that could be
// checked.
const EVP_CIPHER* AesCipher(int type) {
  switch (type) {
    case OrbCryptoUtility::kAes128Ecb:
      return EVP_aes_128_ecb();
    case OrbCryptoUtility::kAes192Ecb:
      return EVP_aes_192_ecb();
    case OrbCryptoUtility::kAes256Ecb:
      return EVP_aes_256_ecb();
    case OrbCryptoUtility::kAes128Cbc:
      return EVP_aes_128_cbc();
    case OrbCryptoUtility::kAes192Cbc:
      return EVP_aes_192_cbc();
    case OrbCryptoUtility::kAes256Cbc:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

// Answers a size query: reports `needed` (when there is a place for it) and returns 0x3007.
ResultCode ReportSize(std::uint64_t* outLength, std::uint64_t needed) {
  // Callers get here before they write to their output buffer, so the same call can be repeated
  // with a larger one.
  if (outLength != nullptr) *outLength = needed;
  return kx::kCryptoOutputTooSmall;
}

// The update step of a cipher over any length (the EVP calls take int lengths).
bool CipherUpdate(EVP_CIPHER_CTX* ctx, const unsigned char* in, std::uint64_t length, unsigned char* out,
                  std::uint64_t& written) {
  // One GiB fits an int and is a multiple of both block sizes used here (8 and 16), so a full part
  // ends on a block boundary.
  constexpr std::uint64_t kChunk = 1u << 30;
  written = 0;
  while (length > 0) {
    const int part = static_cast<int>(std::min(length, kChunk));
    int produced = 0;
    // The count produced can differ from the count fed in, because the context holds back an
    // incomplete block, and when decrypting with padding also the last whole one. Encrypting 20
    // bytes with AES yields 16 here and leaves 4 for the final step. The output position therefore
    // follows `written`, not the input.
    if (EVP_CipherUpdate(ctx, out + written, &produced, in, part) != 1) return false;
    written += static_cast<std::uint64_t>(produced);
    in += part;
    length -= static_cast<std::uint64_t>(part);
  }
  return true;
}

// The error codes for one direction, so that a result tells both which step failed and whether it
// was encrypting or decrypting.
struct CipherCodes {
  ResultCode init, update, final;
};
constexpr CipherCodes kEncryptCodes{kx::kCryptoEncryptInit, kx::kCryptoEncryptUpdate, kx::kCryptoEncryptFinal};
constexpr CipherCodes kDecryptCodes{kx::kCryptoDecryptInit, kx::kCryptoDecryptUpdate, kx::kCryptoDecryptFinal};

// Runs one whole cipher operation (set-up, update, and the final step unless `skipFinal`).
ResultCode RunCipher(const EVP_CIPHER* cipher, bool encrypt, const unsigned char* key, const unsigned char* iv,
                     const unsigned char* in, std::uint64_t length, unsigned char* out, std::uint64_t& written,
                     bool skipFinal = false) {
  const CipherCodes& codes = encrypt ? kEncryptCodes : kDecryptCodes;
  kx::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // A null cipher is reported as a set-up failure; this is how a DES cipher that could not be
  // loaded reaches the caller.
  if (cipher == nullptr || ctx == nullptr ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1) {
    return codes.init;
  }
  if (!CipherUpdate(ctx.get(), in, length, out, written)) return codes.update;
  // Skipping is only right when encrypting whole blocks: update has then put out everything, and
  // the final step would add a block of pure padding. When decrypting, update still holds the last
  // block, which would be lost.
  if (!skipFinal) {
    int last = 0;
    // When decrypting, this step checks the padding, so a wrong key or damaged data usually shows
    // up here, after update has already filled part of `out`. On a failure code the buffer's
    // content must not be used.
    if (EVP_CipherFinal_ex(ctx.get(), out + written, &last) != 1) return codes.final;
    written += static_cast<std::uint64_t>(last);
  }
  return kx::kOk;
}

// Encrypts with a public key made ready by the caller.
ResultCode PublicEncrypt(EVP_PKEY* key, int padding, const unsigned char* data, std::uint64_t length,
                         unsigned char* out, std::uint64_t* outLength) {
  // The null library context means the default one, not the private context that serves DES.
  kx::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (ctx == nullptr || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0) {
    return kx::kCryptoRsaEncrypt;
  }
  // Goes in as the capacity of `out` and comes back as the ciphertext length, so outLength must
  // not be null here.
  std::size_t written = static_cast<std::size_t>(*outLength);
  if (EVP_PKEY_encrypt(ctx.get(), out, &written, data, static_cast<std::size_t>(length)) <= 0) {
    return kx::kCryptoRsaEncrypt;
  }
  *outLength = written;
  return kx::kOk;
}

}  // namespace

ResultCode OrbCryptoUtility::Base64Encode(const unsigned char* data, std::uint64_t length, char* out,
                                          std::uint64_t* outLength) const {
  if (data == nullptr || length == 0) return kx::kCryptoInputMissing;
  // Every started group of three bytes becomes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  const std::uint64_t textLength = (length + 2) / 3 * 4;
  if (out == nullptr || outLength == nullptr || *outLength < textLength) return ReportSize(outLength, textLength);
  // EVP_EncodeBlock writes the same text as the Base64 filter without line breaks, plus a zero byte.
  constexpr std::uint64_t kChunk = 3u << 20;
  auto* target = reinterpret_cast<unsigned char*>(out);
  // The part size is a multiple of three, so '=' padding can only appear at the end of the last
  // part. EVP_EncodeBlock's return value leaves out its zero byte, so the next part overwrites it
  // and the text stays unbroken.
  for (std::uint64_t done = 0; done < length; done += kChunk) {
    const int part = static_cast<int>(std::min(length - done, kChunk));
    target += EVP_EncodeBlock(target, data + done, part);
  }
  *outLength = textLength;
  return kx::kOk;
}

ResultCode OrbCryptoUtility::Base64Decode(const char* text, std::uint64_t length, unsigned char* out,
                                          std::uint64_t* outLength) const {
  if (text == nullptr || length == 0) return kx::kCryptoInputMissing;
  // An estimate from the text length alone: four characters stand for three bytes, less one for
  // each '=' at the end. "QUI=" gives 3 - 1 = 2 and "QQ==" gives 3 - 2 = 1. Line breaks are
  // counted as if they were data, so broken text decodes to less than this.
  std::int64_t expected = static_cast<std::int64_t>(length * 3 / 4);
  if (length >= 2 && text[length - 1] == '=' && text[length - 2] == '=') {
    expected -= 2;
  } else if (text[length - 1] == '=') {
    expected -= 1;
  }
  // A lone "=" gives 0 - 1; without the clamp the cast to unsigned below would turn that into a
  // huge size.
  expected = std::max<std::int64_t>(expected, 0);
  if (out == nullptr || outLength == nullptr || *outLength < static_cast<std::uint64_t>(expected)) {
    return ReportSize(outLength, static_cast<std::uint64_t>(expected));
  }
  // Text that ends early with a zero byte is read only up to it. The limit of INT_MAX is there
  // because the memory BIO takes an int length.
  const std::size_t available = strnlen(text, static_cast<std::size_t>(length));
  kx::BioPtr source(BIO_new_mem_buf(text, static_cast<int>(std::min<std::size_t>(available, INT_MAX))));
  BIO* filter = BIO_new(BIO_f_base64());
  if (source == nullptr || filter == nullptr) {
    BIO_free(filter);
    *outLength = 0;
    return kx::kOk;
  }
  // One test decides the line mode: a line feed at index 65.
  const bool lines = length > 65 && text[65] == '\n';
  if (!lines) BIO_set_flags(filter, BIO_FLAGS_BASE64_NO_NL);
  // The filter becomes the head of the chain and the released source hangs behind it, so the chain
  // pointer frees both.
  kx::BioChainPtr chain(BIO_push(filter, source.release()));
  const std::uint64_t capacity = std::min<std::uint64_t>(*outLength, length);
  std::uint64_t total = 0;
  while (total < capacity) {
    const int want = static_cast<int>(std::min<std::uint64_t>(capacity - total, 1u << 30));
    const int got = BIO_read(chain.get(), out + total, want);
    // The first read that yields nothing ends the loop, and *outLength then says how much was
    // really decoded.
    if (got <= 0) break;
    total += static_cast<std::uint64_t>(got);
  }
  *outLength = total;
  return kx::kOk;
}

int OrbCryptoUtility::HexEncode(const unsigned char* bytes, int count, char* text) const {
  if (text == nullptr) return 0;
  // The text becomes an empty string in each of these cases. A missing input with a positive count
  // returns 0, while a zero or negative count is returned as it came.
  if (bytes == nullptr || count <= 0) {
    text[0] = '\0';
    return count > 0 ? 0 : count;
  }
  return static_cast<int>(kx::HexEncode(bytes, static_cast<std::size_t>(count), text));
}

int OrbCryptoUtility::HexDecode(const char* text, int length, unsigned char* bytes) const {
  if (text == nullptr || bytes == nullptr || length <= 0) return 0;
  return static_cast<int>(kx::HexDecode(text, static_cast<std::size_t>(length), bytes));
}

ResultCode OrbCryptoUtility::RandomBytes(int count, unsigned char* out) const {
  // Only multiples of eight are served: 16 is accepted, 12 is refused. Zero succeeds without
  // touching `out`, which may then be null.
  if (count < 0 || count % 8 != 0) return kx::kCryptoRandomLength;
  if (count == 0) return kx::kOk;
  if (out == nullptr) return kx::kCryptoOutputTooSmall;
  // OpenSSL 3 reseeds its generator itself; there is no state to discard after a draw. A failed
  // draw must never pass for random bytes.
  if (RAND_bytes(out, count) != 1) {
    OPENSSL_cleanse(out, static_cast<std::size_t>(count));
    return kx::kCryptoRandomLength;
  }
  return kx::kOk;
}

ResultCode OrbCryptoUtility::SHA256DigestInfo(const unsigned char* data, std::uint64_t length, unsigned char* out,
                                              std::uint64_t* outLength) const {
  if (data == nullptr || length == 0) return kx::kCryptoInputMissing;
  // The 51 bytes are 2 for the outer header, 15 for the algorithm identifier (header 2, object
  // identifier 11, NULL 2) and 34 for the octet string (header 2, digest 32).
  if (out == nullptr || outLength == nullptr || *outLength <= 50) return ReportSize(outLength, 51);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(data, static_cast<std::size_t>(length), digest, &digestLength, EVP_sha256(), nullptr) != 1) {
    return kx::kCryptoDigest;
  }
  const EVP_MD* md = EVP_get_digestbyname("SHA256");
  ASN1_OBJECT* oid = md != nullptr ? OBJ_nid2obj(EVP_MD_get_type(md)) : nullptr;
  if (oid == nullptr || OBJ_length(oid) == 0) return kx::kCryptoDigest;

  kx::X509SigPtr info(X509_SIG_new());
  if (info == nullptr) return kx::kCryptoDigest;
  X509_ALGOR* algorithm = nullptr;
  ASN1_OCTET_STRING* value = nullptr;
  X509_SIG_getm(info.get(), &algorithm, &value);
  // The algorithm takes over `oid`, which is an entry of OpenSSL's own table and needs no freeing
  // here. The explicit NULL parameter is part of the encoding; leaving it out would change the
  // bytes that get signed or compared.
  if (X509_ALGOR_set0(algorithm, oid, V_ASN1_NULL, nullptr) != 1 ||
      ASN1_OCTET_STRING_set(value, digest, static_cast<int>(digestLength)) != 1) {
    return kx::kCryptoDigest;
  }
  // With a null target the encoder only measures, so nothing is written before the size is known
  // to fit.
  const int encodedLength = i2d_X509_SIG(info.get(), nullptr);
  if (encodedLength <= 0 || static_cast<std::uint64_t>(encodedLength) > *outLength) {
    return ReportSize(outLength, encodedLength > 0 ? static_cast<std::uint64_t>(encodedLength) : 51);
  }
  // The encoder moves the pointer it is given past the last byte written, hence the copy.
  unsigned char* cursor = out;
  i2d_X509_SIG(info.get(), &cursor);
  *outLength = static_cast<std::uint64_t>(encodedLength);
  return kx::kOk;
}

ResultCode OrbCryptoUtility::DESEncrypt(const unsigned char* key, const unsigned char* data, std::uint64_t length,
                                        unsigned char* out, std::uint64_t* outLength) const {
  if (key == nullptr) return kx::kCryptoKeyMissing;
  if (data == nullptr || length == 0) return kx::kCryptoInputMissing;
  // Padding always adds one to eight bytes, so whole blocks grow by a further block: 5 bytes
  // become 8, and 8 become 16.
  const std::uint64_t needed = (length / 8 + 1) * 8;
  if (out == nullptr || outLength == nullptr || *outLength == 0 || *outLength < needed) {
    return ReportSize(outLength, needed);
  }
  std::uint64_t written = 0;
  const ResultCode code = RunCipher(DesEcbCipher(), true, key, nullptr, data, length, out, written);
  if (code == kx::kOk) *outLength = written;
  return code;
}

ResultCode OrbCryptoUtility::DESDecrypt(const unsigned char* key, const unsigned char* data, std::uint64_t length,
                                        unsigned char* out, std::uint64_t* outLength) const {
  if (key == nullptr) return kx::kCryptoKeyMissing;
  if (data == nullptr || length == 0) return kx::kCryptoInputMissing;
  // One byte more than the ciphertext is asked for because a zero byte is put after the plaintext.
  // That byte is not counted in *outLength.
  if (out == nullptr || outLength == nullptr || *outLength < length + 1) return ReportSize(outLength, length + 1);
  std::uint64_t written = 0;
  const ResultCode code = RunCipher(DesEcbCipher(), false, key, nullptr, data, length, out, written);
  if (code != kx::kOk) return code;
  out[written] = 0;
  *outLength = written;
  return kx::kOk;
}

ResultCode OrbCryptoUtility::TripleDESEncrypt(int type, const unsigned char* key, const unsigned char* data,
                                              std::uint64_t length, unsigned char* out,
                                              std::uint64_t* outLength) const {
  if (key == nullptr) return kx::kCryptoKeyMissing;
  if (data == nullptr || length == 0) return kx::kCryptoInputMissing;
  // Rounds up to whole blocks without ever adding one, unlike DESEncrypt: 13 bytes need 16, and 16
  // also need 16.
  const std::uint64_t needed = (length + 7) / 8 * 8;
  if (out == nullptr || outLength == nullptr || *outLength == 0 || *outLength < needed) {
    return ReportSize(outLength, needed);
  }
  const EVP_CIPHER* cipher = TripleDesCipher(type);
  if (cipher == nullptr) return kx::kCryptoModeUnsupported;
  static constexpr unsigned char kZeroIv[8] = {};
  // Whole blocks are encrypted as they are; only a partial last block is padded.
  const bool wholeBlocks = length % 8 == 0;
  std::uint64_t written = 0;
  const ResultCode code = RunCipher(cipher, true, key, type == kTripleDes2KeyCbc ? kZeroIv : nullptr, data, length, out,
                                    written, wholeBlocks);
  if (code == kx::kOk) *outLength = written;
  return code;
}

ResultCode OrbCryptoUtility::AESEncrypt(int type, const unsigned char* key, const unsigned char* iv,
                                        const unsigned char* data, std::uint64_t length, unsigned char* out,
                                        std::uint64_t* outLength) const {
  if (key == nullptr) return kx::kCryptoKeyMissing;
  // Demanded for the ECB types too, although ECB makes no use of it. AESDecrypt accepts a null
  // one.
  if (iv == nullptr) return kx::kCryptoIvMissing;
  if (data == nullptr || length == 0) return kx::kCryptoInputMissing;
  const std::uint64_t needed = (length / 16 + 1) * 16;
  // The size depends only on the length, so a size query is answered before the type is looked at,
  // even for an unknown type.
  if (out == nullptr || outLength == nullptr || *outLength == 0 || *outLength < needed) {
    return ReportSize(outLength, needed);
  }
  const EVP_CIPHER* cipher = AesCipher(type);
  if (cipher == nullptr) return kx::kCryptoModeUnsupported;
  std::uint64_t written = 0;
  const ResultCode code = RunCipher(cipher, true, key, iv, data, length, out, written);
  if (code == kx::kOk) *outLength = written;
  return code;
}

ResultCode OrbCryptoUtility::AESDecrypt(int type, const unsigned char* key, const unsigned char* iv,
                                        const unsigned char* data, std::uint64_t length, unsigned char* out,
                                        std::uint64_t* outLength) const {
  if (key == nullptr) return kx::kCryptoKeyMissing;
  if (data == nullptr || length == 0) return kx::kCryptoInputMissing;
  // Here the type is checked before the size, so an unknown type gives kCryptoModeUnsupported even
  // on a size query.
  const EVP_CIPHER* cipher = AesCipher(type);
  if (cipher == nullptr) return kx::kCryptoModeUnsupported;
  // Asks for the full ciphertext length, though the plaintext is always shorter: 32 bytes decrypt
  // to between 16 and 31.
  if (out == nullptr || outLength == nullptr || *outLength < length) return ReportSize(outLength, length);
  static constexpr unsigned char kZeroIv[16] = {};
  std::uint64_t written = 0;
  const ResultCode code = RunCipher(cipher, false, key, iv != nullptr ? iv : kZeroIv, data, length, out, written);
  if (code == kx::kOk) *outLength = written;
  return code;
}

ResultCode OrbCryptoUtility::RSAPublicEncryptPEM(const char* pem, int padding, const unsigned char* data,
                                                 std::uint64_t length, unsigned char* out,
                                                 std::uint64_t* outLength) const {
  if (pem == nullptr) return kx::kCryptoKeyMissing;
  // A first range check only; OpenSSL may still refuse a value within it, which then comes back as
  // kCryptoSetPadding.
  if (padding < 1 || padding > 5) return kx::kCryptoRsaPadding;
  if (data == nullptr || length == 0) return kx::kCryptoInputMissing;
  // The length -1 makes OpenSSL measure the text itself, so `pem` must end with a zero byte.
  kx::BioPtr text(BIO_new_mem_buf(pem, -1));
  kx::EvpPkeyPtr key(text != nullptr ? PEM_read_bio_PUBKEY(text.get(), nullptr, nullptr, nullptr) : nullptr);
  if (key == nullptr) return kx::kCryptoPemKey;
  kx::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (ctx == nullptr) return kx::kCryptoPkeyContext;
  if (EVP_PKEY_encrypt_init(ctx.get()) <= 0) return kx::kCryptoPkeyInit;
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0) return kx::kCryptoSetPadding;
  std::size_t resultSize = 0;
  // With a null output the call only reports the largest result size, which for RSA is the modulus
  // length. The same context then serves the real encryption.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &resultSize, data, static_cast<std::size_t>(length)) <= 0) {
    return kx::kCryptoOutputLength;
  }
  if (out == nullptr || outLength == nullptr || *outLength == 0 || *outLength < resultSize) {
    return ReportSize(outLength, resultSize);
  }
  std::size_t written = static_cast<std::size_t>(*outLength);
  if (EVP_PKEY_encrypt(ctx.get(), out, &written, data, static_cast<std::size_t>(length)) <= 0) {
    return kx::kCryptoRsaEncrypt;
  }
  *outLength = written;
  return kx::kOk;
}

ResultCode OrbCryptoUtility::RSAPublicEncrypt(const unsigned char* modulus, std::uint64_t modulusLength, int padding,
                                              const unsigned char* data, std::uint64_t length, unsigned char* out,
                                              std::uint64_t* outLength, const unsigned char* exponent,
                                              std::uint64_t exponentLength) const {
  // The upper limit protects the cast below, as BN_bin2bn takes an int length.
  if (modulus == nullptr || modulusLength == 0 || modulusLength > INT_MAX) return kx::kCryptoKeyMissing;
  kx::BignumPtr n(BN_bin2bn(modulus, static_cast<int>(modulusLength), nullptr));
  // Counted from the number and not from the input, so leading zero bytes drop out: a 257-byte
  // modulus that starts with one zero byte and then a non-zero byte gives 256.
  const std::uint64_t resultSize = n != nullptr ? static_cast<std::uint64_t>(BN_num_bytes(n.get())) : modulusLength;
  // A size query needs only the modulus; padding, data and exponent are not looked at yet.
  if (out == nullptr) return ReportSize(outLength, resultSize);
  if (padding < 1 || padding > 5) return kx::kCryptoRsaPadding;
  if (data == nullptr || length == 0) return kx::kCryptoInputMissing;

  static constexpr unsigned char kDefaultExponent[] = {0x01, 0x00, 0x01};
  // Without an exponent the usual 65537 (01 00 01) is used.
  if (exponent == nullptr || exponentLength == 0) {
    exponent = kDefaultExponent;
    exponentLength = sizeof kDefaultExponent;
  }
  if (exponentLength > 6) return kx::kCryptoPemKey;
  kx::EvpPkeyPtr key = kx::MakeRsaPublicKey(modulus, static_cast<std::size_t>(modulusLength), exponent,
                                            static_cast<std::size_t>(exponentLength));
  if (key == nullptr) return kx::kCryptoPemKey;
  // Has to come before PublicEncrypt, which reads *outLength without checking the pointer.
  if (outLength == nullptr || *outLength < resultSize) return ReportSize(outLength, resultSize);
  return PublicEncrypt(key.get(), padding, data, length, out, outLength);
}
