// installCert: the bundle a CA issued for a request of createPKCS10, in each of its text forms,
// stored next to its private key; the refusals.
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
