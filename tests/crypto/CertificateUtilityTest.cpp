// Certificate getters, PKCS#7 bundles and PEM conversion on fixtures made with the openssl tool.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstring>
#include <string>

#include "CryptoTestSupport.h"
#include "crypto/CertificateUtility.h"

namespace kx::test {
namespace {

class CertificateFixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sDir = new ScratchDir();
    CertificateFactory make(*sDir);
    make.SelfSigned("root", "/CN=Kesto Test Root", 1024, "-addext basicConstraints=critical,CA:TRUE");
    make.Issued("inter", "/CN=Kesto Test Intermediate", "root", 1024, true);
    make.Issued("user", "/C=TW/O=Example/CN=Test User", "inter", 1024);
    make.SelfSigned("other", "/CN=Other Root", 1024);
    make.SelfSigned("chinese",
                    "/C=TW/O=Caf\xC3\xA9 \xF0\x9F\x98\x80/CN=\xE6\xB8\xAC\xE8\xA9\xA6\xE7\x94\xA8\xE6\x88\xB6", 1024);
    make.SelfSigned("nocn", "/C=TW/O=No Common Name", 1024);
    OpenSsl("req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + (*sDir / "ec.key") +
            " -out " + (*sDir / "ec.pem") + " -days 30 -subj '/CN=EC Key'");
    MakeDatedCertificate();
  }
  static void TearDownTestSuite() { delete sDir; }

  // A certificate from `openssl ca` with serial 0xFA (DER content 00 FA) and the UTCTime validity
  // 500101000000Z (1950) to 491231000000Z (2049).
  static void MakeDatedCertificate() {
    const std::string d = sDir->path().string();
    WriteText(d + "/index.txt", "");
    WriteText(d + "/serial", "FA\n");
    WriteText(
        d + "/ca.cnf",
        "[ca]\ndefault_ca = CA_default\n[CA_default]\ndir = " + d +
            "\ndatabase = $dir/index.txt\nnew_certs_dir = $dir\nserial = $dir/serial\n"
            "default_md = sha256\npolicy = policy_any\nunique_subject = no\n[policy_any]\ncommonName = supplied\n");
    OpenSsl("req -new -newkey rsa:1024 -nodes -keyout " + d + "/dated.key -out " + d + "/dated.csr -subj '/CN=Dated'");
    OpenSsl("ca -batch -config " + d + "/ca.cnf -cert " + d + "/root.pem -keyfile " + d + "/root.key -in " + d +
            "/dated.csr -out " + d + "/dated.pem -startdate 500101000000Z -enddate 491231000000Z -notext");
  }

  static X509Ptr Load(const std::string& name) { return LoadCertificate(*sDir / (name + ".pem")); }
  static std::string Pem(const std::string& name) { return ReadFileText(*sDir / (name + ".pem")); }
  static std::string Bundle(const std::string& name, const std::vector<std::string>& certificates) {
    return CertificateFactory(*sDir).Bundle(name, certificates);
  }
  // The modulus as `openssl x509 -modulus` prints it.
  static Bytes ToolModulus(const std::string& name) {
    const std::string text = OpenSsl("x509 -noout -modulus -in " + (*sDir / (name + ".pem")));
    return FromHex(text.substr(text.find('=') + 1));
  }

  static inline ScratchDir* sDir = nullptr;
  CertificateUtility utility;
};

TEST_F(CertificateFixtures, NamesPrintInCertificateOrderWithEscapesAboveLatin1) {
  const X509Ptr user = Load("user");
  std::string subject, commonName = "unchanged";
  ASSERT_EQ(utility.GetX509CertSubjectString(user.get(), &subject, &commonName), kOk);
  EXPECT_EQ(subject, "C=TW; O=Example; CN=Test User");
  EXPECT_EQ(commonName, "Test User");
  std::string issuer;
  ASSERT_EQ(utility.GetX509CertIssuerString(user.get(), issuer), kOk);
  EXPECT_EQ(issuer, "CN=Kesto Test Intermediate");

  // U+00E9 as one raw byte, U+6E2C... as \U escapes, U+1F600 as \W; the common name as UTF-8.
  const X509Ptr chinese = Load("chinese");
  ASSERT_EQ(utility.GetX509CertSubjectString(chinese.get(), &subject, &commonName), kOk);
  EXPECT_EQ(subject, "C=TW; O=Caf\xE9 \\W0001F600; CN=\\U6E2C\\U8A66\\U7528\\U6236");
  EXPECT_EQ(commonName, "\xE6\xB8\xAC\xE8\xA9\xA6\xE7\x94\xA8\xE6\x88\xB6");
}

TEST_F(CertificateFixtures, SubjectWithoutCommonNameStillGivesItsText) {
  const X509Ptr nocn = Load("nocn");
  std::string subject, commonName = "unchanged";
  EXPECT_EQ(utility.GetX509CertSubjectString(nocn.get(), &subject, &commonName), kCertSubjectFailed);
  EXPECT_EQ(subject, "C=TW; O=No Common Name");
  EXPECT_EQ(commonName, "unchanged");
  EXPECT_EQ(std::string(utility.GetErrorMsg())
                .rfind("[GetX509CertSubjectString] X509_NAME_get_index_by_NID , can't find valid CN, error:", 0),
            0u);
  EXPECT_EQ(utility.GetX509CertSubjectString(nocn.get(), nullptr), kCertNoMemory);
  EXPECT_STREQ(utility.GetErrorMsg(), "[GetX509CertSubjectString] error: output memory pointer is NULL");
}

TEST_F(CertificateFixtures, SerialNumberDatesAndUtcTimeCentury) {
  const X509Ptr dated = Load("dated");
  Bytes serial;
  ASSERT_EQ(utility.GetX509CertSerialNumberDER(dated.get(), serial), kOk);
  EXPECT_EQ(serial, Bytes{0xFA});
  std::string text;
  ASSERT_EQ(utility.GetX509CertSerialNumberString(dated.get(), text), kOk);
  EXPECT_EQ(text, "FA");
  EXPECT_EQ("serial=" + text + "\n", OpenSsl("x509 -noout -serial -in " + (*sDir / "dated.pem")));

  std::string begin, end;
  ASSERT_EQ(utility.GetX509CertBeginDate(dated.get(), begin), kOk);
  ASSERT_EQ(utility.GetX509CertEndDate(dated.get(), end), kOk);
  EXPECT_EQ(begin, "19500101000000Z");
  EXPECT_EQ(end, "20491231000000Z");
  // The tool reads the same UTCTime values.
  EXPECT_EQ(OpenSsl("x509 -noout -startdate -enddate -in " + (*sDir / "dated.pem")),
            "notBefore=Jan  1 00:00:00 1950 GMT\nnotAfter=Dec 31 00:00:00 2049 GMT\n");
}

TEST_F(CertificateFixtures, NameDerAndKeyNumbersMatchTheTool) {
  const X509Ptr user = Load("user");
  Bytes subject, interSubject;
  ASSERT_EQ(utility.GetX509CertSubjectDER(user.get(), subject), kOk);
  WriteBytes(*sDir / "subject.der", subject);
  const std::string parsed = OpenSsl("asn1parse -inform DER -in " + (*sDir / "subject.der"));
  EXPECT_LT(parsed.find(":countryName"), parsed.find(":Example"));
  EXPECT_LT(parsed.find(":Example"), parsed.find(":Test User"));
  EXPECT_EQ(subject.front(), 0x30);  // the SEQUENCE tag included
  // The complete Name, as it stands in the certificate's DER and, for the intermediate, as the
  // user certificate names its issuer (OpenSSL's encoding).
  const Bytes der = CertificateDer(user.get());
  EXPECT_NE(std::search(der.begin(), der.end(), subject.begin(), subject.end()), der.end());
  ASSERT_EQ(utility.GetX509CertSubjectDER(Load("inter").get(), interSubject), kOk);
  unsigned char* issuerDer = nullptr;
  const int issuerLength = i2d_X509_NAME(X509_get_issuer_name(user.get()), &issuerDer);
  ASSERT_GT(issuerLength, 0);
  EXPECT_EQ(Bytes(issuerDer, issuerDer + issuerLength), interSubject);
  OPENSSL_free(issuerDer);

  Bytes exponent, modulus;
  ASSERT_EQ(utility.GetX509CertExponentAndModulus(user.get(), exponent, modulus), kOk);
  EXPECT_EQ(exponent, (Bytes{0x01, 0x00, 0x01}));
  EXPECT_EQ(modulus, ToolModulus("user"));
  EXPECT_EQ(modulus.size(), 128u);
}

TEST_F(CertificateFixtures, NonRsaKeyIsRefusedAndOutputsStayUntouched) {
  const X509Ptr ec = Load("ec");
  Bytes exponent{7}, modulus{7};
  EXPECT_EQ(utility.GetX509CertExponentAndModulus(ec.get(), exponent, modulus), kCertPublicKeyFailed);
  EXPECT_EQ(std::string(utility.GetErrorMsg()).rfind("[GetX509CertExponentAndModulus] X509_get_pubkey error:", 0), 0u);
  EXPECT_EQ(exponent, Bytes{7});
  EXPECT_EQ(modulus, Bytes{7});
  char out[4096];
  std::uint64_t capacity = sizeof out;
  EXPECT_EQ(utility.GetPublicKeyPEMFromCertPEM(Pem("ec").c_str(), out, &capacity), kCertPublicKeyFailed);
  EXPECT_EQ(capacity, sizeof out);

  // A getter's success leaves an earlier message in place; the code is cleared.
  std::string serial;
  EXPECT_EQ(utility.GetX509CertSerialNumberString(ec.get(), serial), kOk);
  EXPECT_EQ(utility.GetErrorCode(), kOk);
  EXPECT_NE(std::string(utility.GetErrorMsg()), "");
}

TEST_F(CertificateFixtures, PublicKeyPemNeedsOneByteMoreThanItsLength) {
  const std::string expected = OpenSsl("x509 -noout -pubkey -in " + (*sDir / "user.pem"));
  std::string out(4096, '\0');
  std::uint64_t capacity = expected.size();
  EXPECT_EQ(utility.GetPublicKeyPEMFromCertPEM(Pem("user").c_str(), out.data(), &capacity), kCertNoMemory);
  EXPECT_EQ(capacity, expected.size());
  capacity = expected.size() + 1;
  ASSERT_EQ(utility.GetPublicKeyPEMFromCertPEM(Pem("user").c_str(), out.data(), &capacity), kOk);
  EXPECT_EQ(capacity, expected.size());
  EXPECT_EQ(out.substr(0, capacity), expected);
  EXPECT_EQ(utility.GetPublicKeyPEMFromCertPEM("no certificate", out.data(), &capacity), kCertReadFailed);
}

TEST_F(CertificateFixtures, BundleCertificateIsFoundByModulusWhateverItsLeadingZeros) {
  const std::string bundle = Bundle("chain", {"root", "inter", "user"});
  const auto* text = reinterpret_cast<const unsigned char*>(bundle.data());
  Bytes modulus = ToolModulus("user");
  modulus.insert(modulus.begin(), 0x00);
  std::string pem;
  ASSERT_EQ(utility.ConvertCertPKCS7ToX509PEM(text, bundle.size(), modulus.data(), modulus.size(), pem), kOk);
  EXPECT_EQ(pem, OpenSsl("x509 -in " + (*sDir / "user.pem")));

  const Bytes unknown = ToolModulus("other");
  EXPECT_EQ(utility.ConvertCertPKCS7ToX509PEM(text, bundle.size(), unknown.data(), unknown.size(), pem),
            kCertNoMatchingKeyPair);
  EXPECT_STREQ(utility.GetErrorMsg(), "[ConvertCertPKCS7ToX509PEM] Can not find the match priate key.");

  const std::string garbage = "-----BEGIN PKCS7-----\nAAAA\n-----END PKCS7-----\n";
  EXPECT_EQ(utility.ConvertCertPKCS7ToX509PEM(reinterpret_cast<const unsigned char*>(garbage.data()), garbage.size(),
                                              unknown.data(), unknown.size(), pem),
            kCertReadFailed);
  EXPECT_STREQ(utility.GetErrorMsg(), "[ConvertCertPKCS7ToX509PEM] PEM_read_bio_PKCS7 PKCS7 Certificate error:8196");

  // Enveloped data is no certificate bundle.
  WriteText(*sDir / "message.txt", "hello");
  OpenSsl("smime -encrypt -aes128 -in " + (*sDir / "message.txt") + " -outform PEM -out " + (*sDir / "env.p7") + " " +
          (*sDir / "user.pem"));
  const std::string enveloped = ReadFileText(*sDir / "env.p7");
  EXPECT_EQ(utility.ConvertCertPKCS7ToX509PEM(reinterpret_cast<const unsigned char*>(enveloped.data()),
                                              enveloped.size(), unknown.data(), unknown.size(), pem),
            kCertPkcs7NotSigned);
  EXPECT_STREQ(utility.GetErrorMsg(), "[ConvertCertPKCS7ToX509PEM] Convert PKCS7 Certificate error:8194");
}

TEST_F(CertificateFixtures, EndEntityOfABundle) {
  struct Case {
    const char* name;
    std::vector<std::string> certificates;
    const char* expected;  // certificate returned, or null
    ResultCode code;
    const char* message;
  } cases[] = {
      {"one", {"other"}, "other", kOk, nullptr},
      {"forward", {"user", "inter", "root"}, "user", kOk, nullptr},
      {"reverse", {"root", "inter", "user"}, "user", kOk, nullptr},
      {"mixed", {"inter", "user", "root"}, "user", kOk, nullptr},
      {"noissuer",
       {"user", "root"},
       "user",
       kCertPkcs7NotSigned,
       "[ConvertP7CertToX509] The Cert from PKCS7 format error."},
      {"selfsigned",
       {"root", "other"},
       nullptr,
       kCertPkcs7NotSigned,
       "[ConvertP7CertToX509] The Cert from PKCS7 format error."},
      // The tool writes a bundle without certificates with no certificate set at all.
      {"empty", {}, nullptr, kCertPkcs7NotSigned, "[ConvertP7CertToX509] Convert PKCS7 Certificate error:8194"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bundle = Bundle(c.name, c.certificates);
    X509Ptr found;
    EXPECT_EQ(utility.ConvertP7CertToX509(reinterpret_cast<const unsigned char*>(bundle.data()), bundle.size(), found),
              c.code);
    if (c.expected == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(X509_cmp(found.get(), Load(c.expected).get()), 0);
    }
    if (c.message != nullptr) {
      EXPECT_STREQ(utility.GetErrorMsg(), c.message);
    }
  }
}

TEST_F(CertificateFixtures, FailuresAreLoggedUnderTheUtilityIdentity) {
  std::string subject;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(utility.GetX509CertSubjectString(Load("user").get(), nullptr), kCertNoMemory);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // LOG_PERROR copies the system-log line to standard error: identity, pid, message.
  EXPECT_NE(logged.find("CertificateUtility["), std::string::npos) << logged;
  EXPECT_NE(logged.find("[GetX509CertSubjectString] error: output memory pointer is NULL"), std::string::npos);
}

TEST(CertificateUtilityHex, ConvertsBothWaysWithoutReadingPastTheText) {
  const unsigned char bytes[] = {0x0A, 0xFF};
  char text[5];
  EXPECT_EQ(CertificateUtility::BytesToHexString(bytes, 2, text), 2u);
  EXPECT_EQ(std::string(text, 5), std::string("0AFF\0", 5));
  unsigned char out[4] = {};
  EXPECT_EQ(CertificateUtility::HexStringToBytes("0aff", 4, out), 2u);
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0xFF);
  // Odd length and characters that are not hexadecimal stop the decoding.
  const char odd[3] = {'1', '2', '3'};  // no terminator: reading past it would be caught by ASan
  EXPECT_EQ(CertificateUtility::HexStringToBytes(odd, 3, out), 1u);
  EXPECT_EQ(CertificateUtility::HexStringToBytes("12G4", 4, out), 1u);
}

}  // namespace
}  // namespace kx::test
