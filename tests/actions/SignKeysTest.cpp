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

struct KeyedSigner {
  const char* name;
  std::string serial;
  SoftHsmToken::Identity identity;
};

Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// What `openssl cms -cmsout -print` shows of a SignPKCS7 answer.
std::string PrintedCms(const std::string& base64) {
  TempDir dir("kx-cms-print-");
  std::ofstream(dir.path() / "signed.b64") << base64 << "\n";
  const auto log = dir.path() / "tool.log";
  RunProgram({"openssl", "base64", "-d", "-A", "-in", (dir.path() / "signed.b64").string(), "-out",
              (dir.path() / "signed.der").string()},
             log);
  RunProgram({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", (dir.path() / "signed.der").string()},
             log);
  return ReadFileText(log);
}

class SignKeys : public SignActions {
 protected:
  static void SetUpTestSuite() {
    SignActions::SetUpTestSuite();
    SoftHsmToken& token = SharedSoftHsmToken();
    for (KeyedSigner& signer : Signers()) {
      if (!signer.identity.certificate.empty()) continue;
      const std::string group = std::string(signer.name) == "P-256" ? "P-256" : "P-384";
      EvpPkeyPtr key(std::string(signer.name) == "RSA" ? EVP_RSA_gen(2048) : EVP_EC_gen(group.c_str()));
      ASSERT_NE(key, nullptr);
      const std::string id = "E" + signer.serial.substr(signer.serial.size() - 1);
      signer.identity.key = token.ImportKeyPair(key.get(), id, std::string("Keyed ") + signer.name);
      signer.identity.certificate =
          token.AddCertificate(signer.identity.key, {std::string("Keyed ") + signer.name, signer.serial});
      ASSERT_FALSE(signer.identity.certificate.empty()) << signer.name;
    }
  }
  static std::vector<KeyedSigner>& Signers() {
    static std::vector<KeyedSigner> signers{{"RSA", "0E0E01", {}}, {"P-256", "0E0E02", {}}, {"P-384", "0E0E03", {}}};
    return signers;
  }
  // Whether `openssl dgst` verifies `signature` over `text` with the signer's public key.
  static ::testing::AssertionResult Verifies(const KeyedSigner& signer, const std::string& hash, const Bytes& signature,
                                             const std::string& text) {
    TempDir dir("kx-verify-");
    WriteFile(dir.path() / "key.der", signer.identity.key.publicKeyDer);
    WriteFile(dir.path() / "sig.bin", signature);
    WriteFile(dir.path() / "text.bin", Bytes(text.begin(), text.end()));
    std::string digest = "-" + hash;
    std::erase(digest, '-');
    const auto log = dir.path() / "tool.log";
    const int rc =
        RunProgram({"openssl", "dgst", "-" + digest, "-keyform", "DER", "-verify", (dir.path() / "key.der").string(),
                    "-signature", (dir.path() / "sig.bin").string(), (dir.path() / "text.bin").string()},
                   log);
    if (rc == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ReadFileText(log);
  }
};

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
