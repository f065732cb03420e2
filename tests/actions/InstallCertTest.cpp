// installCert: the bundle a CA issued for a request of createPKCS10, in each of its text forms,
// stored next to its private key; the refusals.
#include <fstream>
#include <map>
#include <set>

#include "EnrolmentFixture.h"

namespace kx::test {
namespace {

constexpr const char* kMethod = "[-[OrbWebSocket(ActionImplement) action_install_cert:ParameterJSON:ResponseData:]] ";

class InstallCert : public Enrolment {
 protected:
  // createPKCS10 for `commonName`, then the CA issues the certificate; returns the bundle (end
  // entity and CA certificate) as PEM text.
  std::string Enrol(const std::string& commonName, const std::string& serialHex, std::string* certificatePath = nullptr,
                    const std::string& subject = {}) {
    const Answer answer = Send("createPKCS10", {{"commonName", commonName}, {"keyLength", 1024}});
    EXPECT_EQ(answer.code(), "0") << answer.message();
    if (answer.code() != "0") return {};
    const std::string certificate = Issue(RequestFile(answer.body["result"], serialHex), serialHex, serialHex, subject);
    if (certificatePath != nullptr) *certificatePath = certificate;
    return BundleOf({certificate, caPath}, serialHex);
  }
  Bytes DerOf(const std::string& certificatePath) {
    const std::string der = dir / "certificate.der";
    OpenSsl("x509 -in " + certificatePath + " -outform DER -out " + der);
    return ReadBytes(der);
  }
};

// An EC pair from createPKCS10, its certificate from the CA: installCert stores it next to the EC
// key (found by its public point, among RSA keys and another EC key), a second install is
// refused, and Sign with the certificate's serial number answers a signature OpenSSL verifies
// with the certificate.
TEST_F(InstallCert, AnEcCertificateIsStoredNextToItsEcKeyAndSigns) {
  ASSERT_TRUE(LoadAndLogIn());
  ASSERT_TRUE(WriteKeyPair("rsa.prikey", "rsa.pubkey", "0A"));
  ASSERT_EQ(Send("createPKCS10", {{"commonName", "Other EC"}, {"keyType", "EC"}}).code(), "0");
  const Answer enrolled = Send("createPKCS10", {{"commonName", "EC Holder"}, {"keyType", "EC"}, {"curve", "P-384"}});
  ASSERT_EQ(enrolled.code(), "0") << enrolled.message();
  const std::string certificate = Issue(RequestFile(enrolled.body["result"], "ec"), "ec", "4E01");
  const std::string bundle = BundleOf({certificate, caPath}, "ec");

  ::testing::internal::CaptureStderr();
  const Answer installed = Send("installCert", {{"certificate", bundle}});
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(installed.body, (nlohmann::json{{"action", "installCert"}, {"error_code", "0"}})) << installed.message();
  // The audit trail names the certificate installed (the test CA issued it as 4E01).
  EXPECT_NE(logged.find("KestoXHRService-audit"), std::string::npos) << logged;
  EXPECT_NE(logged.find("action=installCert origin=http://localhost certificate=4E01 issuer="), std::string::npos)
      << logged;
  const std::string der = dir / "ec.der";
  OpenSsl("x509 -in " + certificate + " -outform DER -out " + der);
  EXPECT_EQ(ReadObject("cert", "CN=EC Holder"), ReadBytes(der));
  // Beside its key: the certificate object took the ID of the key pair of the same label.
  std::map<std::string, std::set<std::string>> idsByLabel;
  for (const ListedObject& object : ListObjects()) idsByLabel[object.label].insert(object.id);
  EXPECT_EQ(idsByLabel["CN=EC Holder"].size(), 1u) << "certificate and keys share one ID";
  EXPECT_EQ(Send("installCert", {{"certificate", bundle}}).code(), "0x2019");

  host.Then(TypePin(SharedSoftHsmToken().UserPin()));
  const Answer signature =
      Send(nlohmann::json{{"action", "Sign"}, {"data", {"to be signed"}}, {"serialNo", "4E01"}, {"hash", "SHA-384"}});
  ASSERT_EQ(signature.code(), "0") << signature.body.dump();
  std::ofstream(dir / "signed.txt") << "to be signed";
  const std::string hex = signature.body["result"][0];
  std::ofstream binary(dir / "signature.bin", std::ios::binary);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    binary.put(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  binary.close();
  std::string out;
  EXPECT_EQ(Shell("cd " + dir.path().string() + " && openssl x509 -in " + certificate +
                      " -pubkey -noout > ec.pub && openssl dgst -sha384 -verify ec.pub -signature " +
                      "signature.bin signed.txt 2>&1",
                  &out),
            0)
      << out;
}

TEST_F(InstallCert, EveryTextFormOfTheBundleIsStoredNextToItsKey) {
  ASSERT_TRUE(LoadAndLogIn());
  // Another key already holds ID 01.
  ASSERT_TRUE(WriteKeyPair("other.prikey", "other.pubkey", "01"));
  const struct {
    const char* form;
    std::string (*text)(const std::string& pem);
  } cases[] = {
      {"PEM", [](const std::string& pem) { return pem; }},
      {"Base64 with LF", [](const std::string& pem) { return Join(PemLines(pem), "\n"); }},
      {"Base64 with CR LF", [](const std::string& pem) { return Join(PemLines(pem), "\r\n") + "\r\n"; }},
      {"Base64 on one line", [](const std::string& pem) { return Join(PemLines(pem), ""); }},
  };
  int serial = 0x10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    const std::string commonName = std::string("Holder ") + c.form;
    std::string certificatePath;
    const std::string bundle = Enrol(commonName, std::to_string(++serial), &certificatePath);
    ASSERT_FALSE(bundle.empty());

    const Answer answer = Send("installCert", {{"certificate", c.text(bundle)}});
    EXPECT_EQ(answer.body, (nlohmann::json{{"action", "installCert"}, {"error_code", "0"}})) << answer.message();
    // The end-entity certificate, under the private key's label.
    EXPECT_EQ(ReadObject("cert", "CN=" + commonName), DerOf(certificatePath));
    EXPECT_EQ(Count(ListObjects(), "Certificate Object", "CN=" + commonName), 1);
  }
  EXPECT_EQ(Count(ListObjects(), "Certificate Object", "CN=Kesto Test CA"), 0) << "the CA certificate is not stored";

  // PKCS#11 software pairs a certificate with its key by CKA_ID: each certificate carries the ID of
  // its own key, and no two keys share one, even when made within the same second.
  std::map<std::string, std::string> keyIds;  // label -> ID
  std::set<std::string> distinct;
  const auto objects = ListObjects();
  for (const ListedObject& object : objects) {
    if (object.kind.rfind("Private Key Object", 0) != 0) continue;
    keyIds[object.label] = object.id;
    distinct.insert(object.id);
  }
  EXPECT_EQ(distinct.size(), keyIds.size()) << "key IDs are unique";
  int certificates = 0;
  for (const ListedObject& object : objects) {
    if (object.kind.rfind("Certificate Object", 0) != 0) continue;
    ++certificates;
    ASSERT_TRUE(keyIds.count(object.label)) << object.label;
    EXPECT_EQ(object.id, keyIds[object.label]) << object.label;
    EXPECT_NE(object.id, "01") << object.label;
  }
  EXPECT_EQ(certificates, 4);
}

TEST_F(InstallCert, OneCertificatePerKeyAndOnlyForAKeyOnTheToken) {
  ASSERT_TRUE(LoadAndLogIn());
  const std::string bundle = Enrol("Alice", "A1");
  ASSERT_EQ(Send("installCert", {{"certificate", bundle}}).code(), "0");

  Answer answer = Send("installCert", {{"certificate", bundle}});
  EXPECT_EQ(answer.code(), "0x2019");
  EXPECT_EQ(answer.message(), std::string(kMethod) + "Certificate exists in token.");

  // A certificate for a key made elsewhere.
  factory.Issued("elsewhere", "/CN=Elsewhere", "ca");
  answer = Send("installCert", {{"certificate", BundleOf({factory.Path("elsewhere.pem"), caPath}, "elsewhere")}});
  EXPECT_EQ(answer.code(), "0x2018");
  EXPECT_EQ(answer.message(), std::string(kMethod) + "Can not find the match priate key");
  EXPECT_EQ(Count(ListObjects(), "Certificate Object", "CN=Alice"), 1);
  EXPECT_EQ(ListObjects().size(), 3u);
}

TEST_F(InstallCert, TheTwcaModuleStoresTheValueWithEightZeroBytes) {
  ASSERT_TRUE(LoadAndLogIn("TWCA"));
  std::string certificatePath;
  const std::string bundle = Enrol("Erin", "E1", &certificatePath);
  ASSERT_EQ(Send("installCert", {{"certificate", bundle}}).code(), "0");
  std::string label;
  for (const ListedObject& object : ListObjects())
    if (object.kind == "Certificate Object") label = object.label;
  ASSERT_EQ(label.rfind("CN=Erin-", 0), 0u) << "the key's label: " << label;
  Bytes expected = DerOf(certificatePath);
  expected.insert(expected.end(), 8, 0);
  EXPECT_EQ(ReadObject("cert", label), expected);
}

TEST_F(InstallCert, RefusalsLeaveTheTokenAsItWas) {
  // No module: 0x500 with its own message.
  Answer answer = Send("installCert", {{"certificate", "MIIB"}});
  EXPECT_EQ(answer.body, (nlohmann::json{{"action", "installCert"},
                                         {"error_code", "0x500"},
                                         {"error_message", std::string(kMethod) + "PKCS#11 library was not loaded."}}));

  ASSERT_TRUE(LoadAndLogIn());
  std::string certificatePath;
  // A subject of more than 256 bytes (DER) does not fit the subject work area.
  const std::string longSubject = "/C=TW/O=" + std::string(60, 'o') + "/OU=" + std::string(60, 'u') +
                                  "/OU=" + std::string(60, 'v') + "/CN=" + std::string(60, 'c');
  const std::string bundle = Enrol("Frank", "F1", &certificatePath, longSubject);
  ASSERT_FALSE(bundle.empty());
  answer = Send("installCert", {{"certificate", bundle}});
  EXPECT_EQ(answer.code(), "0x2003");
  EXPECT_EQ(answer.message(), std::string(kMethod) + "Subject of certificate is longer than 256 bytes.");

  // A text beyond the 14096-byte work area: refused whole, never cut.
  answer = Send("installCert", {{"certificate", Join(PemLines(bundle), "") + std::string(14096, 'A')}});
  EXPECT_EQ(answer.code(), "0x2003");
  EXPECT_EQ(answer.message(), std::string(kMethod) + "Certificate text is longer than 14095 bytes.");

  // Not a bundle at all.
  answer = Send("installCert", {{"certificate", "not a bundle"}});
  EXPECT_EQ(answer.code(), "0x2004");
  EXPECT_EQ(answer.message().rfind(kMethod, 0), 0u) << answer.message();

  // Nothing to install; the wrong JSON type.
  EXPECT_EQ(Send("installCert", {{"certificate", ""}}).body,
            (nlohmann::json{{"action", "installCert"}, {"error_code", "0"}}));
  for (const nlohmann::json& data : {nlohmann::json{{"certificate", 1}}, nlohmann::json("MIIB")}) {
    SCOPED_TRACE(data.dump());
    EXPECT_EQ(Send("installCert", data).status, 400);
  }
  EXPECT_EQ(Count(ListObjects(), "Certificate Object", "CN=Frank"), 0);
}

}  // namespace
}  // namespace kx::test
