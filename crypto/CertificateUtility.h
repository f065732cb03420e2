#pragma once
// Per-request helper for X.509 certificates, PKCS#7 certificate bundles and PKCS#10 requests.
// A handler makes one on its own stack and drops it at its end.
//
// Every operation first clears the code and returns the code it ends with (0 for success, else a
// kx::ErrorCode of the certificate family); most failures also write a message, which is logged
// under the identity "CertificateUtility" and kept for GetErrorMsg() (success leaves the message
// as it was). Failed getters leave their outputs untouched.
//
// Outputs are growable byte strings (std::vector / std::string): they carry no terminating zero
// byte and are replaced as a whole on success.
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ErrorCodes.h"
#include "crypto/OpenSslPtr.h"

class CertificateUtility {
 public:
  using Bytes = std::vector<unsigned char>;

  CertificateUtility() = default;
  CertificateUtility(const CertificateUtility&) = delete;
  CertificateUtility& operator=(const CertificateUtility&) = delete;

  kx::ResultCode GetErrorCode() const { return mErrorCode; }
  const char* GetErrorMsg() const { return mErrorMsg.data(); }

  // ---- PKCS#7 bundles and PEM ----------------------------------------------------------------
  // The PEM text of the bundle's first certificate whose RSA modulus equals `modulus` (numerically:
  // leading zero bytes do not matter).
  kx::ResultCode ConvertCertPKCS7ToX509PEM(const unsigned char* p7Pem, std::uint64_t p7PemLength,
                                           const unsigned char* modulus, std::uint64_t modulusLength,
                                           std::string& certificatePem);
  // The end-entity certificate of an issued-certificate bundle. The certificate is handed to the
  // caller (a reference of its own; the bundle is released) and may be set even when the code is
  // 0x2002 (its issuer is not in the bundle).
  kx::ResultCode ConvertP7CertToX509(const unsigned char* p7Pem, std::uint64_t p7PemLength, kx::X509Ptr& certificate);
  // The "PUBLIC KEY" PEM text of a certificate's RSA key. `*capacity` is the size of `out`; the
  // text must be strictly shorter (one byte stays free for a terminator). On success `*capacity`
  // becomes the text length; no terminator is written.
  kx::ResultCode GetPublicKeyPEMFromCertPEM(const char* certificatePem, char* out, std::uint64_t* capacity);

  // ---- Certificate getters -----------------------------------------------------------------
  kx::ResultCode GetX509CertSerialNumberDER(X509* certificate, Bytes& serial);
  kx::ResultCode GetX509CertSubjectDER(X509* certificate, Bytes& subject);
  // The subject name text ("C=TW; O=Example; CN=Test User") and, when `commonName` is given, the
  // raw bytes of the first common-name value up to its first zero byte. Without a common name the
  // text is still produced and the code is 0x200F.
  kx::ResultCode GetX509CertSubjectString(X509* certificate, std::string* subject, std::string* commonName = nullptr);
  kx::ResultCode GetX509CertIssuerString(X509* certificate, std::string& issuer);
  // Upper-case hexadecimal digits of the serial number value ("FA" for the DER content 00 FA).
  kx::ResultCode GetX509CertSerialNumberString(X509* certificate, std::string& serial);
  // GeneralizedTime text in UTC, 15 characters for the usual form ("20261214121749Z").
  kx::ResultCode GetX509CertBeginDate(X509* certificate, std::string& date);
  kx::ResultCode GetX509CertEndDate(X509* certificate, std::string& date);
  // Unsigned big-endian exponent and modulus without a leading zero byte (RSA keys only).
  kx::ResultCode GetX509CertExponentAndModulus(X509* certificate, Bytes& exponent, Bytes& modulus);

  // ---- PKCS#10 requests (call in this order; stop at the first non-zero code) ----------------
  kx::ResultCode InitX509RequestByPublicKeyValue(X509_REQ* request, const unsigned char* exponent,
                                                 std::uint64_t exponentLength, const unsigned char* modulus,
                                                 std::uint64_t modulusLength);
  // Five (text, length) pairs in the order common name, organisation, locality, state or
  // province, country; a pair with no text or length 0 is left out.
  kx::ResultCode SetX509RequestSubjectName(X509_REQ* request, const unsigned char* commonName,
                                           std::uint64_t commonNameLength, const unsigned char* organization,
                                           std::uint64_t organizationLength, const unsigned char* locality,
                                           std::uint64_t localityLength, const unsigned char* state,
                                           std::uint64_t stateLength, const unsigned char* country,
                                           std::uint64_t countryLength);
  // The 51-byte DER DigestInfo of SHA-256 over the DER request info: what the token signs.
  kx::ResultCode GetX509RequestToSignData(X509_REQ* request, Bytes& toSign);
  // Stores a copy of the signature value (whole octets) in the request.
  kx::ResultCode SetX509RequestSignature(X509_REQ* request, const unsigned char* signature,
                                         std::uint64_t signatureLength);
  // The request as "CERTIFICATE REQUEST" PEM text.
  kx::ResultCode ConvertX509RequestToPEM(X509_REQ* request, std::string& pem);

  // ---- Hexadecimal text (no error state) -----------------------------------------------------
  // Two upper-case digits per byte and a zero byte (2 * count + 1 bytes); returns count.
  static std::uint64_t BytesToHexString(const unsigned char* bytes, std::uint64_t count, char* text);
  // One byte per pair of digits (either case); stops before a pair that is not hexadecimal and
  // before a lone last character, never reading past `length`. Returns the bytes written.
  static std::uint64_t HexStringToBytes(const char* text, std::uint64_t length, unsigned char* bytes);

 private:
  kx::ResultCode Fail(kx::ResultCode code);
  void LogError(const char* format, ...) __attribute__((format(printf, 2, 3)));

  std::uint32_t mErrorCode = 0;
  std::array<char, 4096> mErrorMsg{};
};
