#pragma once
// PKCS#7 signed-data over one text, signed by the private key on the token: the encoder builds
// the authenticated attributes, has the token sign their DER encoding and puts the signature
// value into the signer information. The result is handed out as DER or as Base64 text.
//
//   PKCS7Encoder encoder(token, privateKey);   // that key on the token signs
//   encoder.encodePKCS7(text, der, derLength, "SHA256");
//   std::uint64_t length = 0;
//   encoder.getBase64Signature(nullptr, &length);   // 0x3007 and the text length
//   std::vector<char> b64(length + 1);
//   encoder.getBase64Signature(b64.data(), &length);
//
// One thread at a time; the token must not be used by anything else during encodePKCS7.
#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/ErrorCodes.h"
#include "crypto/OpenSslPtr.h"
#include "token/OrbPKCS11Utility.h"

class PKCS7Encoder {
 public:
  // Signs the DER of the authenticated attributes with SHA-256 with RSA, the way
  // OrbPKCS11Utility::sign_pkcs7_by_private_key does: `*signatureLength` is the room of
  // `signature` on entry and the signature's length on return. Answers the token's code.
  using AttributeSigner = std::function<CK_RV(
      const unsigned char* certificate, CK_ULONG certificateLength, const char* digestName,
      const unsigned char* attributes, CK_ULONG attributesLength, unsigned char* signature, CK_ULONG* signatureLength)>;

  explicit PKCS7Encoder(AttributeSigner sign) : mSign(std::move(sign)) {}
  // The private key `key` on `token` signs; the token must outlive the encoder.
  PKCS7Encoder(OrbPKCS11Utility& token, CK_OBJECT_HANDLE key);
  PKCS7Encoder(const PKCS7Encoder&) = delete;
  PKCS7Encoder& operator=(const PKCS7Encoder&) = delete;

  // What the signed-data carries beyond the usual: `signingCertificateV2` adds the ESS
  // signing-certificate-v2 attribute (the signer certificate's SHA-256 hash and its issuer and
  // serial number) to the signed attributes, which makes a CAdES-BES signature; `detached` leaves
  // the content out (its digest is still signed).
  struct Form {
    bool signingCertificateV2 = false;
    bool detached = false;
  };
  // The form of the calls to come (the usual one until set).
  void setForm(Form form) { mForm = form; }

  // The signer certificate of the calls to come, with its decoded form from whoever found it (the
  // signer lookup): encodePKCS7 with these very bytes then decodes nothing. A missing decoded form
  // or one without a public key is left for encodePKCS7 to decode and report.
  void setSigner(const unsigned char* certificate, std::size_t certificateLength, kx::X509Ptr decoded);

  // Builds the signed-data for every byte of `text` (NUL bytes included) with the DER signer
  // certificate.
  // Digest names "MD5", "SHA256", "SHA384", "SHA512" (exactly); any other name selects SHA-1.
  // The token always signs with SHA-256 with RSA, so only "SHA256" gives a matching signature.
  // On failure the previous result stays readable.
  kx::ResultCode encodePKCS7(std::string_view text, const unsigned char* certificate, std::uint64_t certificateLength,
                             const char* digestName);
  // The DER result. A missing buffer or a length of 0 is a size query (0x2003 and the size).
  kx::ResultCode getPKCS7Signature(unsigned char* buffer, std::uint64_t* length);
  // The Base64 result as one line and a zero byte: the size-query protocol of
  // OrbCryptoUtility::Base64Encode (the buffer needs *length + 1 bytes).
  kx::ResultCode getBase64Signature(char* buffer, std::uint64_t* length);

  // Message of the last failure (not logged; the request handler reports the code).
  const char* GetErrorMsg() const { return mErrorMsg.data(); }

 private:
  void SetError(const char* format, ...) __attribute__((format(printf, 2, 3)));

  AttributeSigner mSign;
  Form mForm;
  // The signer certificate of the last call, as given and decoded: a batch decodes it once.
  std::vector<unsigned char> mSignerBytes;
  kx::X509Ptr mSigner;
  std::vector<unsigned char> mSignature;
  std::uint32_t mSignatureLength = 0;
  std::array<char, 4096> mErrorMsg{};
};
