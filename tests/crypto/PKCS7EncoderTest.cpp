// PKCS#7 signed-data signed by a SoftHSM key; checked with `openssl cms -verify` and asn1parse.
#include <gtest/gtest.h>

#include <string>

#include "CryptoTestSupport.h"
#include "crypto/PKCS7Encoder.h"
#include "tests/token/TokenTestSupport.h"

namespace kx::test {
namespace {

struct TokenFixture {
  TokenKeyPair key;
  Bytes certificate;
};

TokenFixture& Token() {
  static TokenFixture fixture = [] {
    SoftHsmToken& token = SharedSoftHsmToken();
    TokenFixture f;
    f.key = token.AddKeyPair("01", "Kesto Key");
    f.certificate = token.AddCertificate(f.key, {"Alice", "1A2B"});
    return f;
  }();
  return fixture;
}

class PKCS7EncoderOnToken : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(Token().certificate.empty());
    sDir = new ScratchDir();
    WriteBytes(*sDir / "ca.der", SharedSoftHsmToken().Ca().CertificateDer());
    OpenSsl("x509 -inform DER -in " + (*sDir / "ca.der") + " -out " + (*sDir / "ca.pem"));
    WriteBytes(*sDir / "signer.der", Token().certificate);
    OpenSsl("x509 -inform DER -in " + (*sDir / "signer.der") + " -out " + (*sDir / "signer.pem"));
  }
  static void TearDownTestSuite() { delete sDir; }

  void SetUp() override {
    ASSERT_EQ(Load(p11, kSoftHsmModule), CKR_OK);
    const std::string& pin = SharedSoftHsmToken().UserPin();
    ASSERT_EQ(p11.login_token(U(pin), L(pin)), CKR_OK);
    const Bytes& n = Token().key.modulus;
    ASSERT_EQ(p11.get_private_handle_by_key_modulus(&key, n.data(), n.size()), CKR_OK);
  }

  // Signs with the token's key that `key` names at the time of the signature.
  PKCS7Encoder::AttributeSigner Signer() {
    return [this](const unsigned char* certificate, CK_ULONG certificateLength, const char* digestName,
                  const unsigned char* attributes, CK_ULONG attributesLength, unsigned char* signature,
                  CK_ULONG* signatureLength) {
      return p11.sign_pkcs7_by_private_key(key, certificate, certificateLength, digestName, attributes,
                                           attributesLength, signature, signatureLength);
    };
  }

  ResultCode Encode(PKCS7Encoder& encoder, const std::string& text, const char* digest = "SHA256") {
    return encoder.encodePKCS7(text, Token().certificate.data(), Token().certificate.size(), digest);
  }
  static Bytes Der(PKCS7Encoder& encoder) {
    std::uint64_t length = 0;
    EXPECT_EQ(encoder.getPKCS7Signature(nullptr, &length), kCertNoMemory);
    Bytes der(length);
    EXPECT_EQ(encoder.getPKCS7Signature(der.data(), &length), kOk);
    return der;
  }
  // `openssl cms -verify` against the test CA; returns the embedded content (empty and a test
  // failure when the signature does not verify).
  static std::string ToolVerify(const Bytes& der) {
    WriteBytes(*sDir / "p7.der", der);
    std::string out;
    const int status = Shell("openssl cms -verify -inform DER -in " + (*sDir / "p7.der") + " -CAfile " +
                                 (*sDir / "ca.pem") + " -purpose any -out " + (*sDir / "content.bin") + " 2>&1",
                             &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Verification successful"), std::string::npos) << out;
    return ReadFileText(*sDir / "content.bin");
  }
  static std::string Dump(const Bytes& der) {
    WriteBytes(*sDir / "dump.der", der);
    return OpenSsl("asn1parse -inform DER -in " + (*sDir / "dump.der"));
  }

  static inline ScratchDir* sDir = nullptr;
  OrbPKCS11Utility p11;
  CK_OBJECT_HANDLE key = 0;  // the signer's private key
};

TEST_F(PKCS7EncoderOnToken, Sha256ResultVerifiesAndEmbedsTheText) {
  PKCS7Encoder encoder(Signer());
  const std::string text = "Pay 100 to \xE6\xB8\xAC\xE8\xA9\xA6";
  ASSERT_EQ(Encode(encoder, text), kOk) << p11.last_error_message();
  const Bytes der = Der(encoder);
  EXPECT_EQ(ToolVerify(der), text);

  const std::string dump = Dump(der);
  EXPECT_NE(dump.find(":pkcs7-signedData"), std::string::npos);
  EXPECT_NE(dump.find(":sha256\n"), std::string::npos);
  EXPECT_NE(dump.find(":rsaEncryption"), std::string::npos);
  EXPECT_NE(dump.find(":contentType"), std::string::npos);
  EXPECT_NE(dump.find(":messageDigest"), std::string::npos);
  EXPECT_NE(dump.find(":signingTime"), std::string::npos);
  EXPECT_NE(dump.find("UTCTIME"), std::string::npos);
  // Exactly the signer certificate.
  const std::string certificates = OpenSsl("pkcs7 -inform DER -in " + (*sDir / "p7.der") + " -print_certs");
  EXPECT_EQ(certificates.find("subject="), certificates.rfind("subject="));
  EXPECT_NE(certificates.find("CN = Alice"), std::string::npos) << certificates;

  // Base64: the size query gives the exact text length, then one line and a zero byte.
  std::uint64_t length = 0;
  EXPECT_EQ(encoder.getBase64Signature(nullptr, &length), kCryptoOutputTooSmall);
  EXPECT_EQ(length, (der.size() + 2) / 3 * 4);
  std::string base64(length + 1, 'x');
  ASSERT_EQ(encoder.getBase64Signature(base64.data(), &length), kOk);
  EXPECT_EQ(base64.back(), '\0');
  base64.pop_back();
  EXPECT_EQ(base64.find('\n'), std::string::npos);
  WriteText(*sDir / "p7.b64", base64);
  OpenSsl("base64 -d -A -in " + (*sDir / "p7.b64") + " -out " + (*sDir / "p7.fromb64"));
  EXPECT_EQ(ReadFileBytes(*sDir / "p7.fromb64"), der);
}

TEST_F(PKCS7EncoderOnToken, EmptyTextAndUnknownDigestName) {
  PKCS7Encoder encoder(Signer());
  ASSERT_EQ(Encode(encoder, ""), kOk);
  EXPECT_EQ(ToolVerify(Der(encoder)), "");

  // "sha256" in lower case is not a known name: SHA-1 for the digest and its identifiers.
  ASSERT_EQ(Encode(encoder, "abc", "sha256"), kOk);
  const std::string dump = Dump(Der(encoder));
  EXPECT_NE(dump.find(":sha1\n"), std::string::npos);
  EXPECT_EQ(dump.find(":sha256\n"), std::string::npos);
  // The message digest attribute is SHA-1 of "abc".
  EXPECT_NE(dump.find("A9993E364706816ABA3E25717850C26C9CD0D89D"), std::string::npos) << dump;
}

TEST_F(PKCS7EncoderOnToken, FailedEncodeKeepsThePreviousResult) {
  PKCS7Encoder encoder(Signer());
  ASSERT_EQ(Encode(encoder, "first"), kOk);
  const Bytes first = Der(encoder);
  ASSERT_EQ(Encode(encoder, "second"), kOk);
  const Bytes second = Der(encoder);
  EXPECT_EQ(ToolVerify(second), "second");

  // Not a certificate: refused before the token is used (a bad key handle would fail there).
  key = 0xDEAD;
  const unsigned char notDer[] = {0x01, 0x02, 0x03};
  EXPECT_EQ(encoder.encodePKCS7("third", notDer, sizeof notDer, "SHA256"), kCertReadFailed);
  EXPECT_STREQ(encoder.GetErrorMsg(), "[encodePKCS7] -> d2i_X509 convert certificate fail");
  EXPECT_EQ(Der(encoder), second);

  // The token refuses to sign (SoftHSM: no object with that handle): its code, and still the
  // earlier result.
  EXPECT_EQ(Encode(encoder, "fourth"), 0x82u);  // CKR_OBJECT_HANDLE_INVALID
  EXPECT_STREQ(p11.last_error_message(), "[sign_pkcs7_by_private_key] C_SignInit error:0x82");
  EXPECT_EQ(Der(encoder), second);
  EXPECT_NE(first, second);

  std::uint64_t tooSmall = second.size() - 1;
  Bytes buffer(second.size());
  EXPECT_EQ(encoder.getPKCS7Signature(buffer.data(), &tooSmall), kCertNoMemory);
  EXPECT_STREQ(encoder.GetErrorMsg(), "[getPKCS7Signature] -> memory for signature is too small");
}

// One encoder signs a batch: a certificate that changes between texts is the one each result names.
TEST_F(PKCS7EncoderOnToken, EachTextNamesTheCertificateItWasGiven) {
  const unsigned char* cursor = Token().certificate.data();
  X509Ptr alice(d2i_X509(nullptr, &cursor, static_cast<long>(Token().certificate.size())));
  ASSERT_NE(alice, nullptr);
  const Bytes bob = SharedSoftHsmToken().Ca().Issue(X509_get0_pubkey(alice.get()), {"Bob", "3C4D"});

  PKCS7Encoder encoder(Signer());
  const struct {
    const Bytes* certificate;
    const char* subject;
  } texts[] = {{&Token().certificate, "CN = Alice"},
               {&Token().certificate, "CN = Alice"},
               {&bob, "CN = Bob"},
               {&Token().certificate, "CN = Alice"}};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.subject);
    ASSERT_EQ(encoder.encodePKCS7("same text", text.certificate->data(), text.certificate->size(), "SHA256"), kOk);
    const Bytes der = Der(encoder);
    EXPECT_EQ(ToolVerify(der), "same text");
    const std::string certificates = OpenSsl("pkcs7 -inform DER -in " + (*sDir / "p7.der") + " -print_certs");
    EXPECT_NE(certificates.find(text.subject), std::string::npos) << certificates;
  }
}

// The signer lookup hands over the certificate it decoded; it stands only for its own bytes.
TEST_F(PKCS7EncoderOnToken, ASignerDecodedBeforehandStandsOnlyForItsOwnBytes) {
  const Bytes& aliceDer = Token().certificate;
  const auto decode = [](const Bytes& der) {
    const unsigned char* cursor = der.data();
    return X509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  };
  X509Ptr alice = decode(aliceDer);
  ASSERT_NE(alice, nullptr);
  const Bytes bob = SharedSoftHsmToken().Ca().Issue(X509_get0_pubkey(alice.get()), {"Bob", "3C4D"});

  const struct {
    const char* name;
    bool decodedGiven;
    const Bytes* encodedWith;
    const char* subject;
  } cases[] = {
      {"decoded Alice, Alice's bytes", true, &aliceDer, "CN = Alice"},
      {"decoded Alice, Bob's bytes", true, &bob, "CN = Bob"},
      {"nothing decoded", false, &aliceDer, "CN = Alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PKCS7Encoder encoder(Signer());
    encoder.setSigner(aliceDer.data(), aliceDer.size(), c.decodedGiven ? decode(aliceDer) : X509Ptr());
    ASSERT_EQ(encoder.encodePKCS7("text", c.encodedWith->data(), c.encodedWith->size(), "SHA256"), kOk);
    EXPECT_EQ(ToolVerify(Der(encoder)), "text");
    const std::string certificates = OpenSsl("pkcs7 -inform DER -in " + (*sDir / "p7.der") + " -print_certs");
    EXPECT_NE(certificates.find(c.subject), std::string::npos) << certificates;
  }
}

TEST(PKCS7EncoderWithoutResult, Base64OfNothingFails) {
  OrbPKCS11Utility p11;
  PKCS7Encoder encoder(p11, 0);
  std::uint64_t length = 0;
  EXPECT_EQ(encoder.getBase64Signature(nullptr, &length), kCryptoInputMissing);
  EXPECT_STREQ(encoder.GetErrorMsg(), "[getBase64Signature] -> call OrbCryptoUtility.Base64Encode failed.");
}

}  // namespace
}  // namespace kx::test
