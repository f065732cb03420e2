#pragma once
// The one table of result codes shared by every action, the token wrapper and the helpers.
// Codes below 0x500 other than those named here are PKCS#11 return values of the token module,
// passed through unchanged.
#include <cstdint>
#include <string>

namespace kx {

using ResultCode = std::uint64_t;

enum ErrorCode : ResultCode {
  kOk = 0x0,
  kCancelled = 0x1,              // the user cancelled a dialog (value of CKR_CANCEL)
  kPinIncorrect = 0xA0,          // CKR_PIN_INCORRECT
  kPinInvalid = 0xA1,            // CKR_PIN_INVALID
  kPinLocked = 0xA4,             // CKR_PIN_LOCKED
  kTokenNotPresent = 0xE0,       // CKR_TOKEN_NOT_PRESENT
  kUserAlreadyLoggedIn = 0x100,  // CKR_USER_ALREADY_LOGGED_IN
  kUserNotLoggedIn = 0x101,      // CKR_USER_NOT_LOGGED_IN
  kBufferTooSmall = 0x150,       // CKR_BUFFER_TOO_SMALL
  kMissingQueryKey = 0x190,      // certificate query without its key (same number as CKR_CRYPTOKI_NOT_INITIALIZED)

  kLibraryNotLoaded = 0x500,
  kObjectNotFound = 0x501,
  kReplugTimeout = 0x502,
  kBusy = 0x503,  // another request's action is running: answered at once with HTTP 503
  kUrlForbidden = 0x1001,

  kCertPkcs7NotSigned = 0x2002,
  kCertNoMemory = 0x2003,
  kCertReadFailed = 0x2004,
  kCertBioWriteFailed = 0x2005,
  kReqRsaKeyFailed = 0x2006,
  kReqNameFailed = 0x2007,
  kReqVersionFailed = 0x2009,
  kReqPublicKeyFailed = 0x200A,
  kReqSubjectFailed = 0x200B,
  kCertPublicKeyFailed = 0x200C,
  kCertSerialFailed = 0x200D,
  kCertIssuerFailed = 0x200E,
  kCertSubjectFailed = 0x200F,
  kCertNotBeforeFailed = 0x2010,
  kCertNotAfterFailed = 0x2011,
  kReqNameEntryFailed = 0x2013,
  kReqEncodeFailed = 0x2014,
  kReqPemFailed = 0x2015,
  kCertEmpty = 0x2016,
  kCertDecodeFailed = 0x2017,
  kCertNoMatchingKeyPair = 0x2018,
  kCertAlreadyOnToken = 0x2019,
  kCertExpired = 0x201A,

  kCryptoKeyMissing = 0x3002,
  kCryptoIvMissing = 0x3003,
  kCryptoRandomLength = 0x3004,
  kCryptoInputMissing = 0x3005,
  kCryptoModeUnsupported = 0x3006,
  kCryptoOutputTooSmall = 0x3007,
  kCryptoEncryptInit = 0x3009,
  kCryptoDecryptInit = 0x300A,
  kCryptoEncryptUpdate = 0x300B,
  kCryptoDecryptUpdate = 0x300C,
  kCryptoEncryptFinal = 0x300D,
  kCryptoDecryptFinal = 0x300E,
  kCryptoPemKey = 0x3010,
  kCryptoRsaPadding = 0x3012,
  kCryptoPkeyContext = 0x3013,
  kCryptoPkeyInit = 0x3014,
  kCryptoSetPadding = 0x3016,
  kCryptoOutputLength = 0x3017,
  kCryptoRsaEncrypt = 0x3018,
  kCryptoDigest = 0x301A,
};

// The envelope form of a code: "0" for success, otherwise "0x" and upper-case hex digits
// without leading zeros ("0x1001", "0xA0").
std::string FormatErrorCode(ResultCode code);

}  // namespace kx
