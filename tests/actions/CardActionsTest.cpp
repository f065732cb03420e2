// The card layout: serial number, identity values, the TWCA (or BALTCA) key pair and the issued
// certificate, written and read by the card actions and checked with pkcs11-tool and openssl.
#include "EnrolmentFixture.h"

namespace kx::test {
namespace {

Bytes WithZero(const std::string& text) {
  Bytes bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

class CardLayout : public Enrolment {
 protected:
  // makeCard, then MakeRequestCertB64; the CA issues the certificate. Returns its path.
  std::string ProvisionAndIssue(const std::string& userId, const std::string& organizationId,
                                const std::string& serialHex) {
    EXPECT_EQ(Send("makeCard", {{"user_id", userId}, {"organization_id", organizationId}}).code(), "0");
    const Answer request = SendAction("MakeRequestCertB64");
    EXPECT_EQ(request.code(), "0") << request.message();
    if (request.code() != "0") return {};
    return Issue(RequestFile(request.body["result"], "card"), "card", serialHex);
  }
};

TEST_F(CardLayout, SetCardSnThenGetCardSnRoundTrips) {
  ASSERT_TRUE(LoadAndLogIn());
  EXPECT_EQ(SendAction("getCardSN").code(), "0x501");

  for (const std::string serial : {"EOI-0001", "\xE5\x8D\xA1 0002"}) {
    SCOPED_TRACE(serial);
    ASSERT_EQ(Send("setCardSN", {{"serial_number", serial}}).body,
              (nlohmann::json{{"action", "setCardSN"}, {"error_code", "0"}}));
    EXPECT_EQ(SendAction("getCardSN").body,
              (nlohmann::json{{"action", "getCardSN"}, {"result", serial}, {"error_code", "0"}}));
  }
  const auto objects = ListObjects();
  EXPECT_EQ(Count(objects, "Data object", "EOICARDSN"), 1) << "the second serial number replaced the first";
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].application, "KestoXHRService");
  EXPECT_EQ(ReadObject("data", "EOICARDSN"), WithZero("\xE5\x8D\xA1 0002")) << "stored with its zero byte";
}

TEST_F(CardLayout, MakeCardReplacesTheWholeLayout) {
  ASSERT_TRUE(LoadAndLogIn());
  ASSERT_EQ(Send("makeCard", {{"user_id", "A123456789"}, {"organization_id", "Org One"}}).code(), "0");
  ASSERT_TRUE(WriteKeyPair("BALTCA.prikey", "BALTCA.pubkey", "0B"));
  ASSERT_EQ(Count(ListObjects(), "Private Key Object", "BALTCA.prikey"), 1);

  const Answer answer = Send("makeCard", {{"user_id", "B987654321"}, {"organization_id", "Org Two"}});
  EXPECT_EQ(answer.body, (nlohmann::json{{"action", "makeCard"}, {"error_code", "0"}}));
  const auto objects = ListObjects();
  EXPECT_EQ(Count(objects, "Data object", "EOI2SID1"), 1);
  EXPECT_EQ(Count(objects, "Data object", "EOI2SID2"), 1);
  EXPECT_EQ(Count(objects, "Public Key Object", "TWCA.pubkey"), 1);
  EXPECT_EQ(Count(objects, "Private Key Object", "TWCA.prikey"), 1);
  EXPECT_EQ(Count(objects, "Public Key Object", "BALTCA.pubkey"), 0);
  EXPECT_EQ(Count(objects, "Private Key Object", "BALTCA.prikey"), 0);
  EXPECT_EQ(objects.size(), 4u);
  EXPECT_EQ(ReadObject("data", "EOI2SID1"), WithZero("B987654321"));
  EXPECT_EQ(ReadObject("data", "EOI2SID2"), WithZero("Org Two"));
  for (const ListedObject& object : objects) {
    if (object.kind == "Data object") {
      EXPECT_EQ(object.application, "KestoXHRService");
    }
    // The key pair ID: local time on the 24-hour clock and "Vorlane" (14 digits + 7 letters).
    if (object.kind != "Data object") {
      EXPECT_EQ(object.id.size(), 2u * 21) << object.id;
    }
  }

  // getSID answers the whole stored values, zero byte included.
  EXPECT_EQ(SendAction("getSID").body,
            (nlohmann::json{{"action", "getSID"},
                            {"result", {{"sid1", std::string("B987654321", 11)}, {"sid2", std::string("Org Two", 8)}}},
                            {"error_code", "0"}}));
}

TEST_F(CardLayout, MakeRequestCertB64UsesTheTwcaKeyAndTheStoredValues) {
  ASSERT_TRUE(LoadAndLogIn());
  ASSERT_EQ(Send("makeCard", {{"user_id", "A123456789"}, {"organization_id", "Kesto Bank"}}).code(), "0");
  const Answer answer = SendAction("MakeRequestCertB64");
  ASSERT_EQ(answer.code(), "0") << answer.message();
  const std::string body = answer.body["result"];
  EXPECT_EQ(body.find("-----"), std::string::npos);
  EXPECT_NE(body.back(), '\n');

  const std::string request = RequestFile(body, "card");
  std::string out;
  ASSERT_EQ(Shell("openssl req -verify -noout -in " + request + " 2>&1", &out), 0) << out;
  EXPECT_EQ(OpenSsl("req -noout -modulus -in " + request), TokenPublicKeyModulus("TWCA.pubkey"));
  // Common name then organisation, each the whole stored value (its zero byte shows as \00).
  EXPECT_EQ(OpenSsl("req -noout -subject -nameopt RFC2253 -in " + request),
            "subject=O=Kesto Bank\\00,CN=A123456789\\00\n");
  const std::string dump = OpenSsl("asn1parse -in " + request);
  EXPECT_LT(dump.find(":commonName"), dump.find(":organizationName"));
  EXPECT_TRUE(host.shown.empty());
}

TEST_F(CardLayout, MakeRequestCertB64FallsBackToTheBaltcaKeyPair) {
  ASSERT_TRUE(SharedSoftHsmToken().WriteDataObject("EOI2SID1", WithZero("C111"), "KestoXHRService"));
  ASSERT_TRUE(SharedSoftHsmToken().WriteDataObject("EOI2SID2", WithZero("Other Org"), "KestoXHRService"));
  ASSERT_TRUE(WriteKeyPair("BALTCA.prikey", "BALTCA.pubkey", "0C"));
  ASSERT_TRUE(LoadAndLogIn());

  const Answer answer = SendAction("MakeRequestCertB64");
  ASSERT_EQ(answer.code(), "0") << answer.message();
  const std::string request = RequestFile(answer.body["result"], "baltca");
  std::string out;
  ASSERT_EQ(Shell("openssl req -verify -noout -in " + request + " 2>&1", &out), 0) << out;
  EXPECT_EQ(OpenSsl("req -noout -modulus -in " + request), TokenPublicKeyModulus("BALTCA.pubkey"));

  // No key pair of either family: the search's code.
  ASSERT_TRUE(Pkcs11Tool({"--delete-object", "--type", "pubkey", "--label", "BALTCA.pubkey"}));
  EXPECT_EQ(SendAction("MakeRequestCertB64").code(), "0x501");
}

TEST_F(CardLayout, LoadCertB64StoresTheCardKeysCertificateFromTheBundle) {
  ASSERT_TRUE(LoadAndLogIn());
  const std::string certificate = ProvisionAndIssue("A123456789", "Kesto Bank", "1A2B3C4D");
  ASSERT_FALSE(certificate.empty());
  factory.Issued("sub", "/CN=Kesto Sub CA", "ca", 1024, true);
  // The CA certificates first, the card's last, as Base64 broken into lines.
  const std::string bundle = BundleOf({caPath, factory.Path("sub.pem"), certificate}, "card");
  const Answer answer = Send("LoadCertB64", {{"certificate", Join(PemLines(bundle), "\n")}});
  EXPECT_EQ(answer.body, (nlohmann::json{{"action", "LoadCertB64"}, {"error_code", "0"}})) << answer.message();

  const std::string derPath = dir / "card.der";
  OpenSsl("x509 -in " + certificate + " -outform DER -out " + derPath);
  const Bytes der = ReadBytes(derPath);
  Bytes derWithZero = der;
  derWithZero.push_back(0);
  EXPECT_EQ(ReadObject("data", "EOI2Cert"), derWithZero);
  EXPECT_EQ(ReadObject("cert", "EOI2Cert"), der);
  auto objects = ListObjects();
  EXPECT_EQ(Count(objects, "Data object", "EOI2Cert"), 1);
  EXPECT_EQ(Count(objects, "Certificate Object", "EOI2Cert"), 1);
  for (const ListedObject& object : objects)
    if (object.kind == "Data object" && object.label == "EOI2Cert") {
      EXPECT_EQ(object.application, "KestoXHRService");
    }

  EXPECT_EQ(SendAction("GetCertSN").body,
            (nlohmann::json{{"action", "GetCertSN"}, {"result", "1A2B3C4D"}, {"error_code", "0"}}));

  // Loading again (as PEM) replaces both objects.
  ASSERT_EQ(Send("LoadCertB64", {{"certificate", bundle}}).code(), "0");
  objects = ListObjects();
  EXPECT_EQ(Count(objects, "Data object", "EOI2Cert"), 1);
  EXPECT_EQ(Count(objects, "Certificate Object", "EOI2Cert"), 1);

  // A bundle without the card key's certificate.
  const Answer missing =
      Send("LoadCertB64", {{"certificate", Join(PemLines(BundleOf({caPath, factory.Path("sub.pem")}, "cas")), "\n")}});
  EXPECT_EQ(missing.code(), "0x2018");
  EXPECT_FALSE(missing.message().empty());
  EXPECT_EQ(ReadObject("cert", "EOI2Cert"), der) << "the stored certificate stays";
}

TEST_F(CardLayout, GetCertSnReadsTheCertificateObjectWhenTheDataObjectIsAbsent) {
  factory.Issued("holder", "/CN=Holder", "ca");
  OpenSsl("x509 -in " + factory.Path("holder.pem") + " -outform DER -out " + (dir / "holder.der"));
  const std::string serial = OpenSsl("x509 -in " + factory.Path("holder.pem") + " -noout -serial");
  ASSERT_TRUE(SharedSoftHsmToken().WriteCertificate(ReadBytes(dir / "holder.der"), "01", "EOI2Cert"));
  ASSERT_TRUE(LoadAndLogIn());
  const Answer answer = SendAction("GetCertSN");
  ASSERT_EQ(answer.code(), "0") << answer.message();
  EXPECT_EQ("serial=" + answer.body["result"].get<std::string>() + "\n", serial);

  // A data object that holds no certificate.
  ASSERT_TRUE(SharedSoftHsmToken().WriteDataObject("EOI2Cert", WithZero("not a certificate"), "KestoXHRService"));
  EXPECT_EQ(SendAction("GetCertSN").body, (nlohmann::json{{"action", "GetCertSN"}, {"error_code", "0x2017"}}));
}

TEST_F(CardLayout, GetSidWithoutTheOrganisationValue) {
  ASSERT_TRUE(SharedSoftHsmToken().WriteDataObject("EOI2SID1", WithZero("A1"), "KestoXHRService"));
  ASSERT_TRUE(LoadAndLogIn());
  const Answer answer = SendAction("getSID");
  EXPECT_EQ(answer.code(), "0x501");
  EXPECT_NE(answer.message().find("find data"), std::string::npos) << answer.message();
  EXPECT_FALSE(answer.body.contains("result"));
}

// A failure in the middle leaves what was done; the answer names the failing step.
TEST_F(CardLayout, AFailedStepIsNamedAndNothingIsRolledBack) {
  ASSERT_TRUE(LoadAndLogIn("TWCA"));
  FaultSession fault;
  fault.SetRules("C_CreateObject=0x30@2");
  Answer answer = Send("makeCard", {{"user_id", "A1"}, {"organization_id", "Org"}});
  EXPECT_EQ(answer.code(), "0x30");
  EXPECT_NE(answer.message().find("create data object \"EOI2SID2\" failed"), std::string::npos) << answer.message();
  fault.Clear();
  auto objects = ListObjects();
  EXPECT_EQ(Count(objects, "Data object", "EOI2SID1"), 1);
  EXPECT_EQ(objects.size(), 1u);

  ASSERT_EQ(Send("makeCard", {{"user_id", "A1"}, {"organization_id", "Org"}}).code(), "0");
  const Answer request = SendAction("MakeRequestCertB64");
  ASSERT_EQ(request.code(), "0") << request.message();
  const std::string bundle = BundleOf({Issue(RequestFile(request.body["result"], "twca"), "twca", "77"), caPath}, "twca");
  fault.SetRules("C_CreateObject=0x30@2");
  answer = Send("LoadCertB64", {{"certificate", bundle}});
  EXPECT_EQ(answer.code(), "0x30");
  EXPECT_NE(answer.message().find("create certificate \"EOI2Cert\" failed"), std::string::npos) << answer.message();
  fault.Clear();
  objects = ListObjects();
  EXPECT_EQ(Count(objects, "Data object", "EOI2Cert"), 1);
  EXPECT_EQ(Count(objects, "Certificate Object", "EOI2Cert"), 0);
  EXPECT_EQ(SendAction("GetCertSN").code(), "0") << "the data object alone still answers";
}

TEST_F(CardLayout, MissingOrWrongParametersAnswer400WithoutTouchingTheToken) {
  ASSERT_TRUE(LoadAndLogIn());
  const struct {
    const char* action;
    nlohmann::json data;
  } cases[] = {
      {"setCardSN", nlohmann::json::object()},
      {"setCardSN", {{"serial_number", ""}}},
      {"setCardSN", {{"serial_number", 1234}}},
      {"setCardSN", "EOI-1"},
      {"makeCard", {{"user_id", "A1"}}},
      {"makeCard", {{"user_id", ""}, {"organization_id", "Org"}}},
      {"makeCard", {{"user_id", "A1"}, {"organization_id", 7}}},
      {"makeCard", {{"user_id", nullptr}, {"organization_id", "Org"}}},
      {"LoadCertB64", nlohmann::json::object()},
      {"LoadCertB64", {{"certificate", ""}}},
      {"LoadCertB64", {{"certificate", {{"pem", "x"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.data.dump());
    EXPECT_EQ(Send(c.action, c.data).status, 400);
    service->HttpStatus = 0;
  }
  EXPECT_TRUE(ListObjects().empty());
}

}  // namespace
}  // namespace kx::test
