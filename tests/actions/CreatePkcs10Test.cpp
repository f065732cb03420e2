// createPKCS10: a key pair generated on the token and a request for it signed there, checked with
// the openssl command line and pkcs11-tool.
#include <cctype>
#include <ctime>
#include <set>

#include "EnrolmentFixture.h"

namespace kx::test {
namespace {

// Lower-case hexadecimal, as pkcs11-tool lists IDs.
std::string HexOf(const std::string& text) {
  std::string hex = ToHex(Bytes(text.begin(), text.end()));
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

// The key IDs createPKCS10 may have written between two instants: local time, 24-hour clock.
std::set<std::string> KeyIdsBetween(std::time_t from, std::time_t to) {
  std::set<std::string> ids;
  for (std::time_t t = from; t <= to; ++t) {
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
    ids.insert(HexOf(std::string(text) + "Vorlane"));
  }
  return ids;
}

TEST_F(Enrolment, CreatePkcs10RequestIsSignedOnTheTokenForTheNewKey) {
  ASSERT_TRUE(LoadAndLogIn());
  const struct {
    std::string commonName;
    nlohmann::json keyLength;  // null: not sent
    int bits;
  } cases[] = {
      {"Alice Example", nullptr, 2048},
      {"\xE7\x8E\x8B\xE5\xB0\x8F\xE6\x98\x8E", 1024, 1024},  // 王小明
      {"Bob", "1024", 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commonName);
    nlohmann::json data = {{"commonName", c.commonName}};
    if (!c.keyLength.is_null()) data["keyLength"] = c.keyLength;
    const std::time_t before = std::time(nullptr);
    const Answer answer = Send("createPKCS10", data);
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(answer.code(), "0") << answer.message();
    ASSERT_TRUE(answer.body["result"].is_string());
    const std::string body = answer.body["result"];
    EXPECT_EQ(body.find("-----"), std::string::npos) << "no PEM lines";
    EXPECT_NE(body.back(), '\n') << "no final line feed";
    EXPECT_EQ(answer.body.size(), 3u) << answer.body.dump();

    const std::string request = RequestFile(body, "request");
    std::string out;
    ASSERT_EQ(Shell("openssl req -verify -noout -in " + request + " 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
    EXPECT_EQ(OpenSsl("req -noout -subject -nameopt RFC2253,-esc_msb -in " + request),
              "subject=CN=" + c.commonName + "\n");
    const std::string dump = OpenSsl("asn1parse -in " + request);
    EXPECT_NE(dump.find(":commonName\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("UTF8STRING        :" + c.commonName + "\n"), std::string::npos) << dump;
    EXPECT_EQ(dump.find(":organizationName"), std::string::npos) << "nothing but the common name";
    EXPECT_NE(OpenSsl("req -noout -text -in " + request).find("Public-Key: (" + std::to_string(c.bits) + " bit)"),
              std::string::npos);

    // The key in the request is the one on the token, labelled "CN=<name>" with a time-based ID.
    const std::string label = "CN=" + c.commonName;
    EXPECT_EQ(OpenSsl("req -noout -modulus -in " + request), TokenPublicKeyModulus(label));
    const auto objects = ListObjects();
    EXPECT_EQ(Count(objects, "Public Key Object", label), 1);
    EXPECT_EQ(Count(objects, "Private Key Object", label), 1);
    const auto ids = KeyIdsBetween(before, after + 3);  // an ID in use moves on to the next free second
    for (const ListedObject& object : objects) {
      if (object.label == label) {
        EXPECT_TRUE(ids.count(object.id)) << object.kind << " ID " << object.id;
      }
    }
  }
  EXPECT_TRUE(host.shown.empty()) << "the PIN of CheckPassword logs in silently";
}

TEST_F(Enrolment, CreatePkcs10WithTheTwcaModuleLabelsTheKeyWithTheTime) {
  ASSERT_TRUE(LoadAndLogIn("TWCA"));
  const std::time_t before = std::time(nullptr);
  const Answer answer = Send("createPKCS10", {{"commonName", "Carol"}, {"keyLength", 1024}});
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(answer.code(), "0") << answer.message();

  int keys = 0;
  std::string publicLabel;
  for (const ListedObject& object : ListObjects()) {
    if (object.kind != "Public Key Object" && object.kind != "Private Key Object") continue;
    ++keys;
    if (object.kind == "Public Key Object") publicLabel = object.label;
    const std::string prefix = "CN=Carol-";
    ASSERT_EQ(object.label.rfind(prefix, 0), 0u) << object.label;
    const long seconds = std::stol(object.label.substr(prefix.size()));
    EXPECT_GE(seconds, static_cast<long>(before));
    EXPECT_LE(seconds, static_cast<long>(after));
    EXPECT_EQ(object.id, "01") << "the TWCA key ID";
  }
  EXPECT_EQ(keys, 2);
  const std::string request = RequestFile(answer.body["result"], "twca");
  EXPECT_EQ(OpenSsl("req -noout -modulus -in " + request), TokenPublicKeyModulus(publicLabel));
}

TEST_F(Enrolment, CreatePkcs10WithoutACommonNameDoesNothing) {
  ASSERT_TRUE(LoadAndLogIn());
  for (const nlohmann::json& data : {nlohmann::json::object(), nlohmann::json{{"commonName", ""}}}) {
    SCOPED_TRACE(data.dump());
    const Answer answer = Send("createPKCS10", data);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, (nlohmann::json{{"action", "createPKCS10"}, {"error_code", "0"}}));
  }
  EXPECT_TRUE(ListObjects().empty());
}

// An EC pair on each named curve: the request carries the curve's point and verifies; the private
// key on the token is sensitive and never extractable.
TEST_F(Enrolment, CreatePkcs10MakesAnEcPairOnTheCurveAsked) {
  ASSERT_TRUE(LoadAndLogIn());
  const struct {
    nlohmann::json curve;  // null: not sent
    const char* printed;   // as `openssl req -text` names the curve
  } cases[] = {{nullptr, "NIST CURVE: P-256"},
               {"P-256", "NIST CURVE: P-256"},
               {"P-384", "NIST CURVE: P-384"},
               {"P-521", "NIST CURVE: P-521"}};
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.curve.dump());
    nlohmann::json data = {{"commonName", "EC User"}, {"keyType", "EC"}};
    if (!c.curve.is_null()) data["curve"] = c.curve;
    const Answer answer = Send("createPKCS10", data);
    ASSERT_EQ(answer.code(), "0") << answer.message();
    ++made;
    const std::string request = RequestFile(answer.body["result"], "ec-request");
    std::string out;
    ASSERT_EQ(Shell("openssl req -verify -noout -in " + request + " 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
    const std::string text = OpenSsl("req -noout -text -in " + request);
    EXPECT_NE(text.find(c.printed), std::string::npos) << text;
    EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: CN = EC User"), std::string::npos) << text;
  }
  std::string listing;
  ASSERT_EQ(Shell("pkcs11-tool --module " + std::string(kSoftHsmModule) + " --login --pin " +
                      SharedSoftHsmToken().UserPin() + " -O --type privkey 2>&1",
                  &listing),
            0);
  std::size_t keys = 0;
  for (std::size_t at = listing.find("Private Key Object; EC"); at != std::string::npos;
       at = listing.find("Private Key Object; EC", at + 1))
    ++keys;
  EXPECT_EQ(keys, static_cast<std::size_t>(made)) << listing;
  std::size_t hidden = 0;
  for (std::size_t at = listing.find("sensitive, always sensitive, never extractable"); at != std::string::npos;
       at = listing.find("sensitive, always sensitive, never extractable", at + 1))
    ++hidden;
  EXPECT_EQ(hidden, static_cast<std::size_t>(made)) << listing;
}

TEST_F(Enrolment, CreatePkcs10RefusesBadParametersBeforeTheTokenChanges) {
  ASSERT_TRUE(LoadAndLogIn());
  const nlohmann::json bad[] = {
      "Alice",
      {{"commonName", 42}},
      {{"commonName", {"Alice"}}},
      {{"commonName", "Alice"}, {"keyLength", "abc"}},
      {{"commonName", "Alice"}, {"keyLength", 2048.5}},
      {{"commonName", "Alice"}, {"keyLength", 0}},
      {{"commonName", "Alice"}, {"keyLength", -2048}},
      {{"commonName", "Alice"}, {"keyLength", true}},
      {{"commonName", "Alice"}, {"keyLength", nullptr}},
      {{"commonName", "Alice"}, {"keyLength", 256}},    // below what SoftHSM generates
      {{"commonName", "Alice"}, {"keyLength", 16384}},  // its signature would not fit the request's work area
      {{"commonName", "Alice"}, {"keyLength", "99999999999999999999"}},
      {{"commonName", "Alice"}, {"keyType", "DSA"}},
      {{"commonName", "Alice"}, {"keyType", "ec"}},
      {{"commonName", "Alice"}, {"keyType", 3}},
      {{"commonName", "Alice"}, {"keyType", "EC"}, {"curve", "P-192"}},
      {{"commonName", "Alice"}, {"keyType", "EC"}, {"curve", "secp256k1"}},
      {{"commonName", "Alice"}, {"keyType", "EC"}, {"curve", 256}},
      {{"commonName", "Alice"}, {"curve", "P-256"}},  // a curve for an RSA pair
  };
  for (const nlohmann::json& data : bad) {
    SCOPED_TRACE(data.dump());
    EXPECT_EQ(Send("createPKCS10", data).status, 400);
  }
  // A common name the request cannot carry (more than 64 characters) is refused by the builder's
  // code before a key is generated for it.
  const Answer tooLong = Send("createPKCS10", {{"commonName", std::string(65, 'x')}});
  EXPECT_EQ(tooLong.code(), "0x2013");
  EXPECT_NE(tooLong.message().find("commonName"), std::string::npos) << tooLong.message();
  EXPECT_TRUE(ListObjects().empty());
}

TEST_F(Enrolment, CreatePkcs10FailuresOfTheToken) {
  // No module: 0x500.
  EXPECT_EQ(Send("createPKCS10", {{"commonName", "Alice"}}).code(), "0x500");

  // Key generation refused by the token: its code and the wrapper's message.
  ASSERT_TRUE(LoadAndLogIn("TWCA"));
  FaultSession fault;
  fault.SetRules("C_GenerateKeyPair=0x30");
  Answer answer = Send("createPKCS10", {{"commonName", "Alice"}, {"keyLength", 1024}});
  EXPECT_EQ(answer.code(), "0x30");
  EXPECT_NE(answer.message().find("C_GenerateKeyPair"), std::string::npos) << answer.message();

  // Signing refused after the key pair was made: no request, so no pair is left behind. (The
  // refusal comes at C_SignInit: one injected at C_Sign would leave SoftHSM's operation active,
  // which no real module does after a failed C_Sign.)
  fault.SetRules("C_SignInit=0x30");
  for (int i = 0; i < 4; ++i) {
    answer = Send("createPKCS10", {{"commonName", "Dave"}, {"keyLength", 1024}});
    EXPECT_EQ(answer.code(), "0x30");
    EXPECT_NE(answer.message().find("C_Sign"), std::string::npos) << answer.message();
  }
  fault.Clear();
  EXPECT_EQ(ListObjects().size(), 0u) << "failed requests left their key pairs";
}

// The token pulled out while the request is signed: the pair cannot be removed then; the next
// LoadLib and login remove it.
TEST_F(Enrolment, APairLeftByATokenPulledOutIsRemovedWhenTheTokenIsBack) {
  ASSERT_TRUE(LoadAndLogIn("TWCA"));
  FaultSession fault;
  fault.SetTokenAbsent("C_Sign@1");
  EXPECT_NE(Send("createPKCS10", {{"commonName", "Erin"}, {"keyLength", 1024}}).code(), "0");
  fault.Clear();
  EXPECT_EQ(ListObjects().size(), 2u) << "the pair the token kept while it was out";
  ASSERT_TRUE(LoadAndLogIn("TWCA"));
  const Answer next = Send("createPKCS10", {{"commonName", "Frank"}, {"keyLength", 1024}});
  ASSERT_EQ(next.code(), "0") << next.message();
  const auto objects = ListObjects();
  EXPECT_EQ(objects.size(), 2u) << "only the new request's pair";
  for (const auto& object : objects) EXPECT_EQ(object.label.rfind("CN=Frank", 0), 0u) << object.label;
}

}  // namespace
}  // namespace kx::test
