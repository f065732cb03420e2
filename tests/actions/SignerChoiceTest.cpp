// Which key signs: the certificate the page names, matched whole (a common name or a serial number
// that merely begins with the one named is another certificate's), found before the PIN is asked,
// and its own key (by CKA_ID, else by modulus among the RSA keys, whatever other keys the token
// lists first).
#include <openssl/evp.h>

#include "CertificateActionsFixture.h"

namespace kx::test {
namespace {

using nlohmann::json;

Bytes FromUpperHex(const std::string& hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

class SignerChoice : public CertificateActions {
 protected:
  // A key pair with CKA_ID `keyId` and a certificate for it written with CKA_ID `certificateId`.
  TokenKeyPair Identity(const CertificateProfile& profile, const std::string& keyId, const std::string& certificateId) {
    EvpPkeyPtr key(EVP_RSA_gen(2048));
    TokenKeyPair pair = Token().ImportKeyPair(key.get(), keyId, profile.commonName);
    EXPECT_TRUE(Token().WriteCertificate(Issue(profile, key.get()), certificateId, profile.commonName));
    return pair;
  }
  Answer Sign(json request) {
    request["action"] = "Sign";
    request["data"] = {"hello"};
    Answer answer;
    static_cast<ActionAnswer&>(answer) = service->SendBody(request.dump());
    return answer;
  }
  static bool SignedWith(const Answer& answer, const TokenKeyPair& pair) {
    if (answer.code() != "0" || !answer.body["result"].is_array() || answer.body["result"].size() != 1) return false;
    return VerifySha256RsaPkcs1(pair.publicKeyDer, Bytes{'h', 'e', 'l', 'l', 'o'},
                                FromUpperHex(answer.body["result"][0].get<std::string>()));
  }
};

TEST_F(SignerChoice, TheCertificateNamedWholeSignsWithItsOwnKeyAndTheDialogNamesIt) {
  // The backup ends later: a match on a part of the name or number would choose it.
  const TokenKeyPair demo = Identity(Named("Demo User", "1A2B3C4D", 365), "01", "01");
  const TokenKeyPair backup = Identity(Named("Demo User Backup", "1A2B3C4D00", 900), "02", "02");
  ASSERT_EQ(Load().code(), "0");
  const struct {
    const char* name;
    json request;
    const TokenKeyPair* signer;
  } cases[] = {
      {"by serial number", {{"serialNo", "1A2B3C4D"}}, &demo},
      {"by serial number, lower case", {{"serialNo", "1a2b3c4d"}}, &demo},
      {"by common name", {{"commonName", "Demo User"}}, &demo},
      {"the backup by its number", {{"serialNo", "1A2B3C4D00"}}, &backup},
      {"the backup by its name", {{"commonName", "Demo User Backup"}}, &backup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown = c.signer == &demo ? "Demo User" : "Demo User Backup";
    host.Then(TypePin(Token().UserPin(), shown));
    const Answer answer = Sign(c.request);
    EXPECT_TRUE(SignedWith(answer, *c.signer)) << answer.body.dump();
    EXPECT_EQ(host.pendingSteps(), 0u);
  }

  // A certificate the token lacks, or none named: answered before any PIN is asked.
  const std::size_t dialogs = host.shown.size();
  for (const json& request :
       {json{{"serialNo", "1A2B3C4DFFFFFFFF"}}, json{{"commonName", "emo Us"}}, json{{"commonName", "Demo"}}}) {
    SCOPED_TRACE(request.dump());
    EXPECT_EQ(Sign(request).code(), "0x501");
  }
  const Answer unnamed = Sign(json::object());
  EXPECT_NE(unnamed.code(), "0");
  EXPECT_FALSE(unnamed.body.contains("result"));
  EXPECT_EQ(host.shown.size(), dialogs) << "a PIN was asked for a request that names no certificate it can sign with";
}

// An EC key that the token lists before the RSA key: the RSA certificate's key is still found, by
// its CKA_ID and, for a certificate without the key's ID, by its modulus.
TEST_F(SignerChoice, AnEcKeyListedFirstDoesNotHideTheRsaKey) {
  EvpPkeyPtr ec(EVP_EC_gen("P-256"));
  ASSERT_NE(ec, nullptr);
  Token().ImportKeyPair(ec.get(), "0E", "ec key");
  const TokenKeyPair byId = Identity(Named("By Id", "21"), "21", "21");
  const TokenKeyPair byModulus = Identity(Named("By Modulus", "22"), "22", "7777");
  ASSERT_EQ(Load().code(), "0");
  for (const auto& [serial, pair] : {std::pair{"21", &byId}, std::pair{"22", &byModulus}}) {
    SCOPED_TRACE(serial);
    host.Then(TypePin(Token().UserPin()));
    const Answer answer = Sign({{"serialNo", serial}});
    EXPECT_TRUE(SignedWith(answer, *pair)) << answer.body.dump();
  }
}

// The certificate a serial number names is the one whose value carries that number, whatever its
// object's CKA_SERIAL_NUMBER says: one that names another certificate's number in that attribute,
// and that other one, written without it (as the agent's own writes are), are each found by their
// values.
TEST_F(SignerChoice, ASerialNumberIsMatchedOnTheCertificateWhateverItsObjectSays) {
  const TokenKeyPair kept = Identity(Named("Kept", "5E5E01"), "51", "51");  // with the attribute
  EvpPkeyPtr liarKey(EVP_RSA_gen(2048));
  const TokenKeyPair liar = Token().ImportKeyPair(liarKey.get(), "52", "Liar");
  EvpPkeyPtr plainKey(EVP_RSA_gen(2048));
  const TokenKeyPair plain = Token().ImportKeyPair(plainKey.get(), "53", "Plain");
  ASSERT_EQ(Load().code(), "0");
  OrbPKCS11Utility& token = service->session.token();
  const auto write = [&token](const Bytes& der, const std::string& label, unsigned char id) {
    CK_OBJECT_HANDLE handle = 0;
    const unsigned char ids[] = {id};
    EXPECT_EQ(token.create_certificate(reinterpret_cast<const unsigned char*>(label.data()), label.size(), nullptr, 0,
                                       der.data(), der.size(), ids, 1),
              CKR_OK);
    CK_ULONG found = 0;
    EXPECT_EQ(token.find_certificate_by_label(reinterpret_cast<const unsigned char*>(label.data()), label.size(),
                                              &handle, &found),
              CKR_OK);
    return handle;
  };
  write(Issue(Named("Plain", "5E5E03"), plainKey.get()), "Plain", 0x53);
  const CK_OBJECT_HANDLE liarObject = write(Issue(Named("Liar", "5E5E02"), liarKey.get()), "Liar", 0x52);
  // The liar's object claims the number of the certificate written without the attribute.
  unsigned char plainSerial[] = {0x02, 0x03, 0x5E, 0x5E, 0x03};  // INTEGER 5E5E03
  CK_ATTRIBUTE lie{CKA_SERIAL_NUMBER, plainSerial, sizeof plainSerial};
  ASSERT_EQ(token.set_attributes_by_handle(liarObject, &lie, 1), CKR_OK);
  const struct {
    const char* serial;
    const TokenKeyPair* signer;
  } cases[] = {{"5E5E01", &kept}, {"5E5E02", &liar}, {"5E5E03", &plain}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    host.Then(TypePin(Token().UserPin()));
    const Answer answer = Sign({{"serialNo", c.serial}});
    EXPECT_TRUE(SignedWith(answer, *c.signer)) << answer.body.dump();
  }
}

}  // namespace
}  // namespace kx::test
