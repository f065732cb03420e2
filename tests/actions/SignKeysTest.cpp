// The keys people's tokens hold and the hashes a page may ask for: RSA, EC P-256 and EC P-384
// signers side by side on one token, each chosen by its certificate, with SHA-256, SHA-384 and
// SHA-512. Every Sign result is checked with `openssl dgst -verify` on the signer's public key,
// every SignPKCS7 result with `openssl cms -verify` and the algorithms it prints.
#include <openssl/evp.h>

#include <fstream>

#include "SignActionsFixture.h"

namespace kx::test {
namespace {

using nlohmann::json;

TEST_F(SignKeys, EachKeySignsWithEachHash) {
  ASSERT_EQ(Load().code(), "0");
  const std::string text = "Pay 100 to 12-345";
  host.Then(TypePin(Pin()));  // once: the PIN is cached for the requests after it
  for (const KeyedSigner& signer : Signers()) {
    for (const char* hash : {"SHA-256", "SHA-384", "SHA-512"}) {
      SCOPED_TRACE(std::string(signer.name) + " " + hash);
      json options = {{"serialNo", signer.serial}, {"hash", hash}, {"PWDCache", true}};
      const Answer sign = Send("Sign", {text}, options);
      ASSERT_EQ(sign.code(), "0") << sign.body.dump();
      const std::string hex = sign.result().at(0);
      EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hex;
      EXPECT_TRUE(Verifies(signer, hash, FromHex(hex), text));

      const Answer pkcs7 = Send("SignPKCS7", {text}, options);
      ASSERT_EQ(pkcs7.code(), "0") << pkcs7.body.dump();
      const CmsCheck check = VerifyWithOpenSsl(pkcs7.result().at(0));
      EXPECT_TRUE(check.verified) << check.toolOutput;
      EXPECT_EQ(check.content, Bytes(text.begin(), text.end()));
      std::string digest = hash;
      std::erase(digest, '-');
      for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::string printed = PrintedCms(pkcs7.result().at(0));
      EXPECT_NE(printed.find("algorithm: " + digest), std::string::npos) << printed;
      const std::string algorithm = std::string(signer.name) == "RSA" ? "rsaEncryption" : "ecdsa-with-" + [&] {
        std::string upper = hash;
        std::erase(upper, '-');
        return upper;
      }();
      EXPECT_NE(printed.find("algorithm: " + algorithm), std::string::npos) << printed;
    }
  }
}

// A hash the agent does not offer, or not a text: refused before anything else.
TEST_F(SignKeys, OtherHashesAreRefused) {
  ASSERT_EQ(Load().code(), "0");
  for (const json& hash : {json("SHA-1"), json("sha-256"), json("SHA256"), json(""), json(256), json::array()}) {
    SCOPED_TRACE(hash.dump());
    for (const char* action : {"Sign", "SignPKCS7"}) {
      EXPECT_EQ(Send(action, {"text"}, {{"serialNo", Alice().serial}, {"hash", hash}}).status, 400) << action;
    }
  }
  EXPECT_TRUE(host.shown.empty());
}

}  // namespace
}  // namespace kx::test
