// PKCS#10 requests built around an RSA key that signs the DigestInfo with raw PKCS #1 v1.5, the
// way the token does; checked with `openssl req -verify` and `openssl asn1parse`.
#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include <string>

#include "CryptoTestSupport.h"
#include "crypto/CertificateUtility.h"

namespace kx::test {
namespace {

// Raw PKCS #1 v1.5 signing of prepared bytes (what CKM_RSA_PKCS does on a token).
Bytes RawSign(EVP_PKEY* key, const Bytes& data) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  std::size_t length = 0;
  if (ctx == nullptr || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &length, data.data(), data.size()) != 1) {
    ADD_FAILURE() << "signing set-up failed";
    return {};
  }
  Bytes signature(length);
  EXPECT_EQ(EVP_PKEY_sign(ctx.get(), signature.data(), &length, data.data(), data.size()), 1);
  signature.resize(length);
  return signature;
}

class RequestBuilder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sDir = new ScratchDir();
    OpenSsl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + (*sDir / "key.pem"));
    sKey = LoadPrivateKey(*sDir / "key.pem").release();
    const std::string text = OpenSsl("rsa -in " + (*sDir / "key.pem") + " -noout -modulus");
    sModulus = FromHex(text.substr(text.find('=') + 1));
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(sKey);
    delete sDir;
  }

  struct Subject {
    std::string commonName, organization, locality, state, country;
  };

  // Runs the whole builder sequence; returns the PEM text (empty on a failed step).
  std::string Build(const Subject& subject, ResultCode* failed = nullptr) {
    X509ReqPtr request(X509_REQ_new());
    const unsigned char exponent[] = {0x01, 0x00, 0x01};
    const auto bytes = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    ResultCode code =
        utility.InitX509RequestByPublicKeyValue(request.get(), exponent, 3, sModulus.data(), sModulus.size());
    if (code == kOk) {
      code = utility.SetX509RequestSubjectName(request.get(), bytes(subject.commonName), subject.commonName.size(),
                                               bytes(subject.organization), subject.organization.size(),
                                               bytes(subject.locality), subject.locality.size(), bytes(subject.state),
                                               subject.state.size(), bytes(subject.country), subject.country.size());
    }
    Bytes toSign;
    if (code == kOk) code = utility.GetX509RequestToSignData(request.get(), toSign);
    if (failed != nullptr) *failed = code;
    if (code != kOk) return {};
    EXPECT_EQ(toSign.size(), 51u);
    EXPECT_EQ(ToHex(Bytes(toSign.begin(), toSign.begin() + 19)), "3031300D060960864801650304020105000420");
    Bytes signature = RawSign(sKey, toSign);
    const Bytes signatureCopy = signature;
    EXPECT_EQ(utility.SetX509RequestSignature(request.get(), signature.data(), signature.size()), kOk);
    std::string pem;
    EXPECT_EQ(utility.ConvertX509RequestToPEM(request.get(), pem), kOk);
    request.reset();
    EXPECT_EQ(signature, signatureCopy);  // the caller's signature bytes are left intact
    return pem;
  }

  // `openssl req -verify` and the ASN.1 dump of the request.
  std::string VerifyAndDump(const std::string& pem) {
    WriteText(*sDir / "req.pem", pem);
    std::string out;
    EXPECT_EQ(Shell("openssl req -verify -noout -in " + (*sDir / "req.pem") + " 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
    return OpenSsl("asn1parse -in " + (*sDir / "req.pem"));
  }

  static inline ScratchDir* sDir = nullptr;
  static inline EVP_PKEY* sKey = nullptr;
  static inline Bytes sModulus;
  CertificateUtility utility;
};

TEST_F(RequestBuilder, CommonNameOnlyVerifiesAndHoldsOneUtf8Attribute) {
  const std::string pem = Build({"Test User", "", "", "", ""});
  ASSERT_EQ(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
  const std::string dump = VerifyAndDump(pem);
  EXPECT_NE(dump.find(":commonName"), std::string::npos);
  EXPECT_NE(dump.find("UTF8STRING        :Test User"), std::string::npos) << dump;
  EXPECT_EQ(dump.find(":organizationName"), std::string::npos);
  EXPECT_NE(dump.find(":sha256WithRSAEncryption"), std::string::npos);
  EXPECT_NE(dump.find("cont [ 0 ]"), std::string::npos);  // an empty attribute set
  EXPECT_EQ(OpenSsl("req -noout -subject -nameopt RFC2253 -in " + (*sDir / "req.pem")), "subject=CN=Test User\n");
}

TEST_F(RequestBuilder, SubjectKeepsTheOrderAndTypesOfItsAttributes) {
  const std::string chinese = "\xE6\xB8\xAC\xE8\xA9\xA6\xE7\x94\xA8\xE6\x88\xB6";
  const std::string dump = VerifyAndDump(Build({chinese, "Example", "Taipei", "Taiwan", "TW"}));
  const std::string order[] = {":commonName", ":organizationName", ":localityName", ":stateOrProvinceName",
                               ":countryName"};
  std::size_t last = 0;
  for (const std::string& name : order) {
    const std::size_t at = dump.find(name);
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
  EXPECT_NE(dump.find("PRINTABLESTRING   :TW"), std::string::npos) << dump;
  // The common name is stored as its UTF-8 bytes in a UTF8String.
  WriteText(*sDir / "req.pem", Build({chinese, "", "", "", ""}));
  EXPECT_EQ(OpenSsl("req -noout -subject -nameopt RFC2253,-esc_msb -in " + (*sDir / "req.pem")),
            "subject=CN=" + chinese + "\n");
}

TEST_F(RequestBuilder, AttributesOutsideTheirLimitsFailWithTheirNames) {
  struct Case {
    Subject subject;
    const char* attribute;
  } cases[] = {
      {{std::string(65, 'a'), "", "", "", ""}, "commonName"},
      {{"ok", std::string(65, 'o'), "", "", ""}, "organizationName"},
      {{"ok", "", std::string(129, 'l'), "", ""}, "localityName"},
      {{"ok", "", "", std::string(129, 's'), ""}, "stateOrProvinceName"},
      {{"ok", "", "", "", "TWN"}, "countryName"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attribute);
    ResultCode code = kOk;
    EXPECT_EQ(Build(c.subject, &code), "");
    EXPECT_EQ(code, kReqNameEntryFailed);
    EXPECT_EQ(
        std::string(utility.GetErrorMsg())
            .rfind(std::string("[SetX509RequestSubjectName] X509_NAME_add_entry_by_NID(") + c.attribute + ") error:",
                   0),
        0u)
        << utility.GetErrorMsg();
  }
  // 64 characters fit.
  EXPECT_NE(Build({std::string(64, 'a'), "", "", "", ""}), "");
}

TEST_F(RequestBuilder, MissingKeyNumbersFail) {
  X509ReqPtr request(X509_REQ_new());
  EXPECT_EQ(utility.InitX509RequestByPublicKeyValue(request.get(), nullptr, 0, sModulus.data(), sModulus.size()),
            kReqRsaKeyFailed);
  EXPECT_EQ(std::string(utility.GetErrorMsg()).rfind("[InitX509RequestByPublicKeyValue] RSA_new error:", 0), 0u);
}

}  // namespace
}  // namespace kx::test
