// ExchangeKey: the session key travels RSA-wrapped; Encrypt and Decrypt with "session" use it.
#include <openssl/evp.h>

#include "EncryptionActionsFixture.h"

namespace kx::test {
namespace {

using ExchangeKey = EncryptionActions;

std::string Base64(const Bytes& bytes) {
  // Every 3 bytes, or a started group of 3, become 4 characters, plus one for the NUL that
  // EVP_EncodeBlock appends. A 256-byte modulus needs 4 * 86 + 1 = 345; the returned length, 344,
  // leaves the NUL out, and the resize drops it.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

TEST_F(ExchangeKey, SessionKeyRoundTripsThroughEncryptAndDecrypt) {
  const std::string byModulus = Base64(FromHex(ModulusHex("user")));
  const std::string source = "page data \xE6\xB8\xAC\xE8\xA9\xA6, 32 bytes and more";
  // The same RSA key named in two ways, as a bare modulus and as a certificate, so user.key must
  // unwrap both answers.
  for (const nlohmann::json& data :
       {nlohmann::json{{"publicKey", byModulus}}, nlohmann::json{{"certificate", Text("user.pem")}}}) {
    SCOPED_TRACE(data.begin().key());
    const Answer exchanged = Send("ExchangeKey", data);
    ASSERT_EQ(exchanged.code(), "0") << exchanged.body;
    // 512 hexadecimal digits are 256 bytes, one block of a 2048-bit RSA key.
    ASSERT_EQ(exchanged.result().size(), 512u);
    const Bytes sessionKey = ToolRsaDecrypt("user", FromHex(exchanged.result()), "pkcs1");
    ASSERT_EQ(sessionKey.size(), 32u);
    // The key the page unwraps must be the very one the service keeps, or neither side could read
    // the other's data.
    EXPECT_EQ(Bytes(service.session.sessionKey().bytes(),
                    service.session.sessionKey().bytes() + service.session.sessionKey().size()),
              sessionKey);

    // "SESSION" in capitals: AES-256-ECB with PKCS #7 padding under that key.
    const Answer encrypted = Send("Encrypt", {{"key", "SESSION"}, {"source_data", source}});
    ASSERT_EQ(encrypted.code(), "0");
    // ECB takes no IV, so the same key and text give the same bytes and the tool's output can be
    // compared directly.
    EXPECT_EQ(encrypted.result(), ToHex(ToolEncrypt("aes-256-ecb", sessionKey, ToBytes(source))));
    const Answer decrypted = Send("Decrypt", {{"key", "session"}, {"source_data", encrypted.result()}});
    ASSERT_EQ(decrypted.code(), "0");
    EXPECT_EQ(decrypted.result(), source);
  }
}

TEST_F(ExchangeKey, NoPinOrKeyReachesTheLog) {
  ::testing::internal::CaptureStderr();
  const Answer pin = Send("EncryptPin", {{"user_id", "A1"}, {"user_pin", "975310"}, {"certificate", Text("user.pem")}});
  const Answer exchanged = Send("ExchangeKey", {{"certificate", Text("user.pem")}});
  const Answer encrypted = Send("Encrypt", {{"key", "session"}, {"source_data", "x"}});
  // A refused request is included because an error path could log the input it rejects.
  const Answer failed = Send(
      "EncryptPinByPubkey", {{"user_id", "A1"}, {"user_pin", "864200"}, {"publicKey", "XYZ"}, {"exponents", "010001"}});
  // Capturing ends before the first ASSERT, since one that returned from the test earlier would
  // leave stderr captured.
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(pin.code(), "0");
  ASSERT_EQ(exchanged.code(), "0");
  ASSERT_EQ(encrypted.code(), "0");
  ASSERT_EQ(failed.code(), "0x3002");
  const std::string sessionKey =
      ToHex(Bytes(service.session.sessionKey().bytes(),
                  service.session.sessionKey().bytes() + service.session.sessionKey().size()));
  // The first 16 digits, 8 bytes of the key, are searched for as well, so that a shortened key in
  // the log is also found.
  for (const std::string& secret :
       {std::string("975310"), std::string("864200"), sessionKey, sessionKey.substr(0, 16)}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
  }
}

TEST_F(ExchangeKey, FailedExchangeLeavesNoSessionKey) {
  const Answer before = Send("Encrypt", {{"key", "session"}, {"source_data", "x"}});
  EXPECT_EQ(before.code(), "0x3002");
  // A successful exchange comes first, so that the failure below has a key to remove.
  ASSERT_EQ(Send("ExchangeKey", {{"publicKey", Base64(FromHex(ModulusHex("small")))}}).code(), "0");
  EXPECT_TRUE(service.session.hasSessionKey());

  const Answer empty = Send("ExchangeKey", {{"publicKey", ""}});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.code(), "0x3005");
  // The failed exchange must drop the earlier key: a page told of an error must not go on
  // encrypting under a key it believes replaced.
  EXPECT_FALSE(service.session.hasSessionKey());
  EXPECT_EQ(Send("Encrypt", {{"key", "session"}, {"source_data", "x"}}).code(), "0x3002");
  // 32 digits are 16 bytes, one whole AES block, so the length of the data is no reason for the
  // refusal; the absent key is.
  EXPECT_EQ(Send("Decrypt", {{"key", "session"}, {"source_data", "00112233445566778899AABBCCDDEEFF"}}).code(),
            "0x3002");

  // Base64 that is no modulus, a certificate that is no certificate, no key at all.
  EXPECT_EQ(Send("ExchangeKey", {{"publicKey", "!!!!"}}).code(), "0x3002");
  EXPECT_EQ(Send("ExchangeKey", {{"certificate", "QUJD"}}).code(), "0x2004");
  // An empty certificate is refused as a bad request with status 400, unlike the empty publicKey
  // above, which gets status 200 and an error code.
  const Answer none = Send("ExchangeKey", {{"certificate", ""}});
  EXPECT_EQ(none.status, 400);
  EXPECT_FALSE(service.session.hasSessionKey());
}

// Each site has its own session key: another site neither reads nor replaces it, and a site's
// Close ends its own key alone; LoadLib ends every site's.
TEST_F(ExchangeKey, EachSiteHasItsOwnSessionKey) {
  // A separate service is needed here, with two hosts allowed as referers; the page address passed
  // to SendBody decides whose session key a request uses.
  DeploymentSettings settings;
  settings.allowedRefererHosts = {"a.example", "b.test"};
  ActionHarness sites(settings);
  constexpr const char* kA = "https://a.example/";
  constexpr const char* kB = "https://b.test/";
  auto send = [&](const char* page, const std::string& action, const nlohmann::json& data) {
    return sites.SendBody(nlohmann::json{{"action", action}, {"data", data}}.dump(), page);
  };
  auto encrypt = [&](const char* page, const std::string& text) {
    return send(page, "Encrypt", {{"key", "session"}, {"source_data", text}});
  };
  auto decrypt = [&](const char* page, const std::string& hex) {
    return send(page, "Decrypt", {{"key", "session"}, {"source_data", hex}});
  };
  const nlohmann::json byModulus = {{"publicKey", Base64(FromHex(ModulusHex("user")))}};

  const ActionAnswer exchanged = send(kA, "ExchangeKey", byModulus);
  ASSERT_EQ(exchanged.code(), "0");
  // Unwrapped with the tool, so that the ciphertext below can be checked independently of the
  // service's own Decrypt.
  const Bytes keyOfA = ToolRsaDecrypt("user", FromHex(exchanged.body["result"]), "pkcs1");
  const ActionAnswer sealed = encrypt(kA, "for the bank of a.example");
  ASSERT_EQ(sealed.code(), "0");
  const std::string cipher = sealed.body["result"];
  EXPECT_EQ(cipher, ToHex(ToolEncrypt("aes-256-ecb", keyOfA, ToBytes("for the bank of a.example"))));

  // Another site finds no key, as before any ExchangeKey.
  EXPECT_EQ(decrypt(kB, cipher).code(), "0x3002");
  EXPECT_EQ(encrypt(kB, "forged").code(), "0x3002");
  // Its failed exchange, its own key and its Close leave the first site's key alone.
  EXPECT_EQ(send(kB, "ExchangeKey", {{"publicKey", ""}}).code(), "0x3005");
  EXPECT_EQ(decrypt(kA, cipher).body.value("result", ""), "for the bank of a.example");
  ASSERT_EQ(send(kB, "ExchangeKey", byModulus).code(), "0");
  const ActionAnswer readByB = decrypt(kB, cipher);
  // Under a wrong key the padding can come out valid by chance, so an error code is not demanded;
  // only A's plain text must not appear.
  EXPECT_FALSE(readByB.code() == "0" && readByB.body.value("result", "") == "for the bank of a.example");
  EXPECT_EQ(sites.SendBody(R"({"action":"Close"})", kB).status, 200);
  EXPECT_EQ(encrypt(kB, "x").code(), "0x3002") << "Close ended the key of its site";
  EXPECT_EQ(decrypt(kA, cipher).body.value("result", ""), "for the bank of a.example");

  // The site's own Close ends its key.
  EXPECT_EQ(sites.SendBody(R"({"action":"Close"})", kA).status, 200);
  // A's key was still working just before its own Close, so this refusal comes from that Close.
  EXPECT_EQ(decrypt(kA, cipher).code(), "0x3002");

  // LoadLib, of any site, ends every site's key.
  ASSERT_EQ(send(kA, "ExchangeKey", byModulus).code(), "0");
  ASSERT_EQ(send(kB, "ExchangeKey", byModulus).code(), "0");
  // The answer is left unchecked: what counts is that both keys are gone afterwards.
  send(kB, "LoadLib", {{"model", "eToken"}});
  EXPECT_EQ(encrypt(kA, "x").code(), "0x3002");
  EXPECT_EQ(encrypt(kB, "x").code(), "0x3002");
}

}  // namespace
}  // namespace kx::test
