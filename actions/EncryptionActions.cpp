// PIN and session-key encryption actions: EncryptPin, EncryptPinByPubkey, ExchangeKey, Encrypt and
// Decrypt. They protect a user id and PIN for the web application's server (RSA and Triple-DES)
// and set up an AES-256 session key for page data; none of them touches the token.
//
// Keys, PINs and the blocks made from them are kept in buffers that are wiped after use; the
// session key is wiped when it is replaced. Nothing secret is logged.
#include "actions/EncryptionActions.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "actions/Parameters.h"
#include "actions/TokenSession.h"
#include "base/Text.h"
#include "crypto/CertificateUtility.h"
#include "crypto/OpenSslPtr.h"
#include "crypto/OrbCryptoUtility.h"
#include "crypto/PemLines.h"

namespace {

using kx::TokenSession;

using kx::HasMember;
using kx::ResultCode;
using kx::Secret;
using Bytes = std::vector<unsigned char>;

// Both PIN actions fill a block of this size from the user id, and both answers carry it in
// hexadecimal as 32 digits. It is two whole 8-byte DES blocks.
constexpr std::size_t kUserIdBlockSize = 16;
constexpr std::size_t kEncryptPinBlockSize = 8;
// 120 is itself a multiple of 8, so rounding a permitted PIN up to whole DES blocks cannot take
// its block past 120 bytes.
constexpr std::size_t kMaxPubkeyPinLength = 120;
// The size of a two-key Triple-DES key: two DES keys of 8 bytes each.
constexpr std::size_t kPinKeySize = 16;
// Doubles as the test for a usable session key: Encrypt and Decrypt refuse to work with a held key
// of any other size.
constexpr std::size_t kSessionKeySize = 32;
// Counted in decoded bytes, leading zeros included: "010001" is three bytes.
constexpr std::size_t kMaxExponentSize = 6;
constexpr std::uint64_t kPublicKeyPemCapacity = 4096;
constexpr std::uint64_t kModulusCapacity = 4096;
constexpr const char* kInvalidPublicKey = "invalid public key";

// The string member `key` of the request's data object; false when absent or not a string.
bool Has(const nlohmann::json& params, const char* key, std::string& out) {
  // Absent and mistyped members look the same here. A caller that has to tell them apart asks
  // HasMember first, as action_exchange_key does for "publicKey".
  return kx::ReadText(params, key, out) == kx::Field::Present;
}

// Empty text passes, since there is no character to fail. DecodeHex therefore turns it into zero
// bytes, and callers that need content check for that themselves.
bool IsHexText(const std::string& text) {
  // The cast matters: isxdigit is undefined for a negative value, which a char from 0x80 can be
  // where char is signed.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string Hex(const unsigned char* bytes, std::size_t count) {
  // The buffer has one byte more than the digits, as room for a terminator, and the resize below
  // drops it: 3 bytes get a buffer of 7 and give a text of 6.
  std::string text(2 * count + 1, '\0');
  OrbCryptoUtility().HexEncode(bytes, static_cast<int>(count), text.data());
  text.resize(2 * count);
  return text;
}

// Decodes hexadecimal text of even length; false for anything else.
bool DecodeHex(const std::string& text, kx::Secret& out) {
  // The length test comes first so that the division in the next line is exact: 16 digits give 8
  // bytes, 15 digits are refused.
  if (text.size() % 2 != 0 || !IsHexText(text)) return false;
  kx::Secret bytes(text.size() / 2);
  const int count = OrbCryptoUtility().HexDecode(text.data(), static_cast<int>(text.size()), bytes.data());
  // A negative count becomes a huge number through the cast and so fails this comparison too.
  // `out` is replaced only after it, so a failed call leaves the caller's value as it was.
  if (static_cast<std::size_t>(count) != bytes.size()) return false;
  out = std::move(bytes);
  return true;
}

// Runs an operation of the crypto utility twice: as a size query, then into a buffer of the
// reported size. `querying` tells which of the two calls failed.
template <class Operation>
ResultCode SizedCall(Operation operation, Bytes& out, bool* querying = nullptr) {
  // The operation runs twice on the same input, so it must not change what it captures; callers
  // therefore draw random keys before they come here. `length` carries the needed size out of the
  // first call and the buffer's size into the second.
  std::uint64_t length = 0;
  if (querying != nullptr) *querying = true;
  ResultCode code = operation(nullptr, &length);
  // A size query may answer with "output too small" and still have set the length, so that code
  // counts as success here and only here.
  if (code != kx::kOk && code != kx::kCryptoOutputTooSmall) return code;
  if (querying != nullptr) *querying = false;
  out.assign(static_cast<std::size_t>(length), 0);
  code = operation(out.data(), &length);
  // The second call may report fewer bytes than the query did, and the result is cut to that. When
  // it fails, `out` keeps its zero-filled buffer, so callers must look at the code before they use
  // it.
  if (code == kx::kOk) out.resize(static_cast<std::size_t>(length));
  return code;
}

// The public key of a certificate parameter (PEM, or Base64 DER without the PEM lines) as
// "PUBLIC KEY" PEM text.
ResultCode PublicKeyOfCertificate(CertificateUtility& certificates, const std::string& certificate,
                                  std::string& publicKeyPem) {
  // The begin line may stand anywhere in the text; text that contains it is passed on unchanged,
  // and only text without it gets the PEM lines added.
  const std::string pem = certificate.find(kx::kPemCertificate.begin) != std::string::npos
                              ? certificate
                              : kx::PemText(kx::kPemCertificate, certificate);
  std::string buffer(kPublicKeyPemCapacity, '\0');
  // Goes in as the buffer's capacity and comes back as the length of the text, which is what gets
  // copied. On failure `publicKeyPem` is left alone.
  std::uint64_t length = kPublicKeyPemCapacity;
  const ResultCode code = certificates.GetPublicKeyPEMFromCertPEM(pem.c_str(), buffer.data(), &length);
  if (code == kx::kOk) publicKeyPem.assign(buffer.data(), static_cast<std::size_t>(length));
  return code;
}

// Replaces the service's session key, wiping the one it held.
}  // namespace

// The answer is hexadecimal text in four parts: the RSA-encrypted Triple-DES key, the blank-padded
// user id block, that block encrypted, and the encrypted PIN block. The receiver needs the RSA
// private key to get the Triple-DES key and, with it, the PIN.
kx::ActionOutcome kx::action_encrypt_pin(TokenSession& /*session*/, const ActionRequest& request) {
  ActionOutcome outcome;
  const nlohmann::json& params = request.params;
  ResultCode error_code = kOk;
  std::string userId;
  Secret userPin;
  std::string certificate;
  // The blocks hold no more than 16 bytes of user id and 8 of PIN: longer values are refused.
  if (!Has(params, "user_id", userId) || kx::ReadSecret(params, "user_pin", userPin) != kx::Field::Present ||
      !Has(params, "certificate", certificate) || userId.empty() || userPin.empty() || certificate.empty() ||
      userId.size() > kUserIdBlockSize || userPin.size() > kEncryptPinBlockSize) {
    // A malformed request is reported through the status with code 0, whereas failures of the
    // cryptography keep the status and set the code.
    outcome.status = 400;
    return Finished(std::move(outcome), 0, {});
  }

  CertificateUtility certificates;
  std::string publicKeyPem;
  error_code = PublicKeyOfCertificate(certificates, certificate, publicKeyPem);
  if (error_code != kx::kOk) {
    return Finished(std::move(outcome), error_code, certificates.GetErrorMsg());
  }

  // Blanks fill the rest of the block: a user id of 5 characters is followed by 11 blanks. The
  // size check above keeps the copy inside the block.
  Bytes userIdBlock(kUserIdBlockSize, ' ');
  std::copy(userId.begin(), userId.end(), userIdBlock.begin());
  kx::Secret pinBlock(kEncryptPinBlockSize);
  std::memcpy(pinBlock.data(), userPin.bytes(), userPin.size());

  OrbCryptoUtility crypto;
  kx::Secret key(kPinKeySize);
  Bytes encryptedKey, encryptedUserId, encryptedPin;
  // A new key is drawn for each request. From here on a step runs only while the code is still
  // kOk, so the first failure is the one reported.
  error_code = crypto.RandomBytes(static_cast<int>(key.size()), key.data());
  if (error_code == kx::kOk) {
    error_code = SizedCall(
        [&](unsigned char* out, std::uint64_t* length) {
          return crypto.RSAPublicEncryptPEM(publicKeyPem.c_str(), OrbCryptoUtility::kPaddingPkcs1, key.data(),
                                            key.size(), out, length);
        },
        encryptedKey);
  }
  if (error_code == kx::kOk) {
    error_code = SizedCall(
        [&](unsigned char* out, std::uint64_t* length) {
          return crypto.TripleDESEncrypt(OrbCryptoUtility::kTripleDes2KeyEcb, key.data(), userIdBlock.data(),
                                         userIdBlock.size(), out, length);
        },
        encryptedUserId);
  }
  if (error_code == kx::kOk) {
    error_code = SizedCall(
        [&](unsigned char* out, std::uint64_t* length) {
          return crypto.TripleDESEncrypt(OrbCryptoUtility::kTripleDes2KeyEcb, key.data(), pinBlock.data(),
                                         pinBlock.size(), out, length);
        },
        encryptedPin);
  }
  if (error_code == kx::kOk) {
    // The parts are joined without separators, so their order and widths are the format. With a
    // 256-byte RSA block, the first 512 digits are the key and the next 32 the user id block.
    outcome.result = Hex(encryptedKey.data(), encryptedKey.size()) + Hex(userIdBlock.data(), userIdBlock.size()) +
                     Hex(encryptedUserId.data(), encryptedUserId.size()) +
                     Hex(encryptedPin.data(), encryptedPin.size());
  }
  return Finished(std::move(outcome), error_code, {});
}

// Works from a bare modulus and exponent in hexadecimal instead of a certificate. The answer is a
// length tag and the RSA block, the user id block, the last 8 bytes of its CBC encryption, then a
// length tag and the encrypted PIN block.
kx::ActionOutcome kx::action_encrypt_pin_by_pubkey(TokenSession& /*session*/, const ActionRequest& request) {
  ActionOutcome outcome;
  const nlohmann::json& params = request.params;
  ResultCode error_code = kOk;
  std::string userId;
  Secret userPin;
  std::string publicKey, exponents;
  if (!Has(params, "user_id", userId) || kx::ReadSecret(params, "user_pin", userPin) != kx::Field::Present ||
      !Has(params, "publicKey", publicKey) || !Has(params, "exponents", exponents) || userId.empty() ||
      userPin.empty() || publicKey.empty() || exponents.empty() || userId.size() > kUserIdBlockSize) {
    outcome.status = 400;
    return Finished(std::move(outcome), 0, {});
  }
  // Moves `outcome` away, so each use has to return its result at once.
  const auto fail = [&](ResultCode code, const char* message) {
    error_code = code;
    return Finished(std::move(outcome), error_code, message);
  };
  // The length field of the answer is two hexadecimal digits: the PIN block is kept to 120 bytes.
  if (userPin.size() > kMaxPubkeyPinLength) return fail(kx::kCryptoInputMissing, "invalid PIN length");

  Bytes userIdBlock(kUserIdBlockSize, ' ');
  std::copy(userId.begin(), userId.end(), userIdBlock.begin());
  // Rounds up to whole 8-byte DES blocks: 6 bytes give 13 / 8 * 8 = 8, 8 stay 8, and 9 give 16.
  kx::Secret pinBlock((userPin.size() + 7) / 8 * 8);
  std::memcpy(pinBlock.data(), userPin.bytes(), userPin.size());

  OrbCryptoUtility crypto;
  kx::Secret key(kPinKeySize);
  error_code = crypto.RandomBytes(static_cast<int>(key.size()), key.data());
  if (error_code != kx::kOk) return fail(error_code, "");
  // Unpadded RSA needs a block whose number is below the modulus. The key leads the block, so
  // clearing its top four bits (0xC7 becomes 0x07) ensures that for a modulus whose first byte is
  // 0x10 or more. It has to happen before the key is used at all, because the receiver decrypts
  // with the key as sent.
  key[0] &= 0x0F;

  // The modulus must hold the 16 key bytes; a leading zero byte (sign byte of some encoders) is
  // not part of it.
  kx::Secret modulusBytes, exponent;
  if (!DecodeHex(publicKey, modulusBytes) || !DecodeHex(exponents, exponent) || exponent.empty() ||
      exponent.size() > kMaxExponentSize) {
    return fail(kx::kCryptoKeyMissing, kInvalidPublicKey);
  }
  // For example, 257 decoded bytes that begin with 00 give a modulus of 256. A modulus of zeros
  // only ends with length 0 and is refused by the size check below.
  std::size_t skip = 0;
  while (skip < modulusBytes.size() && modulusBytes[skip] == 0) ++skip;
  const unsigned char* modulus = modulusBytes.data() + skip;
  const std::size_t modulusLength = modulusBytes.size() - skip;
  if (modulusLength < kPinKeySize) return fail(kx::kCryptoKeyMissing, kInvalidPublicKey);

  // Without padding, RSA takes a block exactly as long as the modulus. The key goes at the front,
  // and the size check above keeps the copy within the block.
  kx::Secret keyBlock(modulusLength);
  std::memcpy(keyBlock.data(), key.data(), key.size());
  Bytes encryptedKey(modulusLength);
  std::uint64_t encryptedKeyLength = modulusLength;
  error_code =
      crypto.RSAPublicEncrypt(modulus, modulusLength, OrbCryptoUtility::kPaddingNone, keyBlock.data(), keyBlock.size(),
                              encryptedKey.data(), &encryptedKeyLength, exponent.data(), exponent.size());
  if (error_code != kx::kOk) return fail(error_code, "Encrypt PIN faied in cryptoUtil.RSAPublicEncrypt[2]");
  encryptedKey.resize(static_cast<std::size_t>(encryptedKeyLength));

  Bytes encryptedUserId;
  bool querying = false;
  // `querying` only selects the failure text: [1] for the size query, [2] for the encryption
  // itself. The PIN step below uses it the same way.
  error_code = SizedCall(
      [&](unsigned char* out, std::uint64_t* length) {
        return crypto.TripleDESEncrypt(OrbCryptoUtility::kTripleDes2KeyCbc, key.data(), userIdBlock.data(),
                                       userIdBlock.size(), out, length);
      },
      encryptedUserId, &querying);
  if (error_code != kx::kOk) {
    return fail(error_code, querying ? "Encrypt userid faied in cryptoUtil.TripleDESEncrypt[1]"
                                     : "Encrypt userid faied in cryptoUtil.TripleDESEncrypt[2]");
  }
  Bytes encryptedPin;
  error_code = SizedCall(
      [&](unsigned char* out, std::uint64_t* length) {
        return crypto.TripleDESEncrypt(OrbCryptoUtility::kTripleDes2KeyEcb, key.data(), pinBlock.data(),
                                       pinBlock.size(), out, length);
      },
      encryptedPin, &querying);
  if (error_code != kx::kOk) {
    return fail(error_code, querying ? "Encrypt PIN faied in cryptoUtil.TripleDESEncrypt[1]"
                                     : "Encrypt PIN faied in cryptoUtil.TripleDESEncrypt[2]");
  }

  // Length tag "FF" for a 256-byte RSA block, else the low byte of its length.
  const unsigned char keyLengthByte = static_cast<unsigned char>(encryptedKey.size() & 0xFF);
  // This counts the bytes of the encrypted block, not the characters of the PIN.
  const unsigned char pinLengthByte = static_cast<unsigned char>(encryptedPin.size());
  // CBC chains the blocks, so the last one depends on the whole user id block. Sixteen bytes of
  // input give at least 32 digits, so taking the last 16 cannot start before the text does.
  const std::string encryptedUserIdHex = Hex(encryptedUserId.data(), encryptedUserId.size());
  // A 128-byte block gets the tag 80. For 256 bytes the low byte would be 00, hence the separate
  // "FF".
  outcome.result = (encryptedKey.size() == 256 ? std::string("FF") : Hex(&keyLengthByte, 1)) +
                   Hex(encryptedKey.data(), encryptedKey.size()) + Hex(userIdBlock.data(), userIdBlock.size()) +
                   encryptedUserIdHex.substr(encryptedUserIdHex.size() - 16) + Hex(&pinLengthByte, 1) +
                   Hex(encryptedPin.data(), encryptedPin.size());
  return Finished(std::move(outcome), error_code, {});
}

// Draws a random AES-256 key, returns it encrypted with the caller's RSA key, and keeps it in the
// session for action_encrypt and action_decrypt. The old key is dropped before the parameters are
// looked at, so even a request answered with 400 ends it.
kx::ActionOutcome kx::action_exchange_key(TokenSession& session, const ActionRequest& request) {
  ActionOutcome outcome;
  const nlohmann::json& params = request.params;
  ResultCode error_code = kOk;
  // A failed exchange leaves the site without a session key.
  session.ForgetSessionKey();
  kx::Secret sessionKey(kSessionKeySize);
  OrbCryptoUtility crypto;
  CertificateUtility certificates;
  std::string publicKey, certificate;
  Bytes encrypted;

  // "publicKey" takes precedence: when it is present but not a string, the request is refused and
  // "certificate" is not tried.
  if (HasMember(params, "publicKey")) {
    if (!Has(params, "publicKey", publicKey)) {
      outcome.status = 400;
      return Finished(std::move(outcome), 0, {});
    }
    error_code = crypto.RandomBytes(static_cast<int>(sessionKey.size()), sessionKey.data());
    Bytes modulus(kModulusCapacity);
    std::uint64_t modulusLength = kModulusCapacity;
    if (error_code == kx::kOk) {
      // `modulusLength` is the buffer's capacity going in and the decoded size coming out. The
      // decoded bytes are used directly as the modulus.
      error_code = crypto.Base64Decode(publicKey.c_str(), publicKey.size(), modulus.data(), &modulusLength);
    }
    if (error_code == kx::kOk) {
      // An RSA result is as long as the modulus, so this buffer fits without a size query.
      encrypted.assign(static_cast<std::size_t>(modulusLength), 0);
      std::uint64_t encryptedLength = modulusLength;
      error_code = crypto.RSAPublicEncrypt(modulus.data(), modulusLength, OrbCryptoUtility::kPaddingPkcs1,
                                           sessionKey.data(), sessionKey.size(), encrypted.data(), &encryptedLength);
      if (error_code == kx::kOk) encrypted.resize(static_cast<std::size_t>(encryptedLength));
    }
  } else if (Has(params, "certificate", certificate) && !certificate.empty()) {
    std::string publicKeyPem;
    error_code = PublicKeyOfCertificate(certificates, certificate, publicKeyPem);
    // The key is drawn once, outside SizedCall, so that its size query and its encryption see the
    // same bytes.
    if (error_code == kx::kOk) error_code = crypto.RandomBytes(static_cast<int>(sessionKey.size()), sessionKey.data());
    if (error_code == kx::kOk) {
      error_code = SizedCall(
          [&](unsigned char* out, std::uint64_t* length) {
            return crypto.RSAPublicEncryptPEM(publicKeyPem.c_str(), OrbCryptoUtility::kPaddingPkcs1, sessionKey.data(),
                                              sessionKey.size(), out, length);
          },
          encrypted);
    }
  } else {
    outcome.status = 400;
    return Finished(std::move(outcome), 0, {});
  }

  if (error_code == kx::kOk) {
    outcome.result = Hex(encrypted.data(), encrypted.size());
    // Stored only once the encryption has succeeded, so the session never holds a key that the
    // caller was not given. The move empties the local key, so this has to be its last use.
    session.setSessionKey(std::move(sessionKey));
  }
  return Finished(std::move(outcome), error_code, certificates.GetErrorMsg());
}

// The "key" parameter also selects the cipher: the word "session", in any letter case, means
// AES-256 with the session key, and 16 hexadecimal digits mean single DES with that key. The
// answer is the ciphertext in hexadecimal.
kx::ActionOutcome kx::action_encrypt(TokenSession& session, const ActionRequest& request) {
  ActionOutcome outcome;
  const nlohmann::json& params = request.params;
  ResultCode error_code = kOk;
  Secret keyText;  // the DES key in hexadecimal, or "session"
  std::string source;
  if (kx::ReadSecret(params, "key", keyText) != kx::Field::Present || !Has(params, "source_data", source) ||
      keyText.empty() || source.empty()) {
    outcome.status = 400;
    return Finished(std::move(outcome), 0, {});
  }
  // A view into `source`, which must stay unchanged until the encryption is done.
  const auto* plain = reinterpret_cast<const unsigned char*>(source.data());
  OrbCryptoUtility crypto;
  Bytes cipherText;
  if (kx::EqualsIgnoringCase(keyText.text(), "session")) {
    // Without a successful action_exchange_key beforehand there is no key of this size, and the
    // request ends with a code instead of status 400.
    if (session.sessionKey().size() != kSessionKeySize) {
      error_code = kx::kCryptoKeyMissing;
    } else {
      // ECB mode uses no initialization vector; this only fills the parameter.
      static constexpr unsigned char kZeroIv[16] = {};
      error_code = SizedCall(
          [&](unsigned char* out, std::uint64_t* length) {
            return crypto.AESEncrypt(OrbCryptoUtility::kAes256Ecb, session.sessionKey().bytes(), kZeroIv, plain,
                                     source.size(), out, length);
          },
          cipherText);
    }
  } else {
    kx::Secret key;
    // Sixteen digits decode to the 8 bytes of a DES key.
    if (keyText.size() != 16 || !DecodeHex(keyText.text(), key)) {
      error_code = kx::kCryptoKeyMissing;
    } else {
      error_code = SizedCall(
          [&](unsigned char* out, std::uint64_t* length) {
            return crypto.DESEncrypt(key.data(), plain, source.size(), out, length);
          },
          cipherText);
    }
  }
  if (error_code == kx::kOk) outcome.result = Hex(cipherText.data(), cipherText.size());
  return Finished(std::move(outcome), error_code, {});
}

// The counterpart of action_encrypt, with the same choice of cipher by "key". "source_data" is
// hexadecimal here, and the answer is the plaintext itself.
kx::ActionOutcome kx::action_decrypt(TokenSession& session, const ActionRequest& request) {
  ActionOutcome outcome;
  const nlohmann::json& params = request.params;
  ResultCode error_code = kOk;
  Secret keyText;  // the DES key in hexadecimal, or "session"
  std::string source;
  if (kx::ReadSecret(params, "key", keyText) != kx::Field::Present || !Has(params, "source_data", source) ||
      keyText.empty() || source.empty()) {
    outcome.status = 400;
    return Finished(std::move(outcome), 0, {});
  }
  kx::Secret cipherText;
  OrbCryptoUtility crypto;
  kx::Secret plain;
  std::uint64_t plainLength = 0;
  // Checked before the key, so ciphertext that is not hexadecimal is reported as such even when
  // the key is unusable too.
  if (!DecodeHex(source, cipherText)) {
    error_code = kx::kCryptoInputMissing;
  } else if (kx::EqualsIgnoringCase(keyText.text(), "session")) {
    if (session.sessionKey().size() != kSessionKeySize) {
      error_code = kx::kCryptoKeyMissing;
    } else {
      static constexpr unsigned char kZeroIv[16] = {};
      // Decryption gives no more bytes than it was fed, so the ciphertext's size plus one is
      // enough: 32 bytes get a buffer of 33. `plainLength` passes that capacity in and brings the
      // real length back.
      plain = kx::Secret(cipherText.size() + 1);
      plainLength = plain.size();
      error_code = crypto.AESDecrypt(OrbCryptoUtility::kAes256Ecb, session.sessionKey().bytes(), kZeroIv,
                                     cipherText.data(), cipherText.size(), plain.data(), &plainLength);
    }
  } else {
    kx::Secret key;
    if (keyText.size() != 16 || !DecodeHex(keyText.text(), key)) {
      error_code = kx::kCryptoKeyMissing;
    } else {
      plain = kx::Secret(cipherText.size() + 1);
      plainLength = plain.size();
      error_code = crypto.DESDecrypt(key.data(), cipherText.data(), cipherText.size(), plain.data(), &plainLength);
    }
  }
  // Plaintext that is not UTF-8 text gives no result.
  if (error_code == kx::kOk && kx::IsValidUtf8(std::string_view(reinterpret_cast<const char*>(plain.data()),
                                                                static_cast<std::size_t>(plainLength)))) {
    // The length is given explicitly, so zero bytes inside the plaintext do not cut the text
    // short, and the unused end of the buffer stays out of the answer.
    outcome.result = std::string(reinterpret_cast<const char*>(plain.data()), static_cast<std::size_t>(plainLength));
  }
  // When the plaintext is not UTF-8 the code is still kOk, so a caller sees success with no result
  // set.
  return Finished(std::move(outcome), error_code, {});
}
