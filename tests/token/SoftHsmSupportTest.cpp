// The shared SoftHSM support itself: a private token folder and objects written onto it.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "tests/support/FileContents.h"
#include "tests/support/SoftHsmToken.h"

namespace kx::test {
namespace {

TEST(SoftHsmSupport, TokenFolderIsPrivateAndConfigured) {
  SoftHsmToken& token = SharedSoftHsmToken();
  const char* conf = std::getenv("SOFTHSM2_CONF");
  ASSERT_NE(conf, nullptr);
  EXPECT_EQ(std::filesystem::path(conf), token.ConfPath());
  const std::string text = ReadFileText(token.ConfPath());
  EXPECT_NE(text.find("directories.tokendir = " + (token.Folder() / "tokens").string()), std::string::npos);
  EXPECT_NE(text.find("objectstore.backend = file"), std::string::npos);
  EXPECT_FALSE(std::filesystem::is_empty(token.Folder() / "tokens"));
}

TEST(SoftHsmSupport, KeyPairAndCertificateCarryTheGivenIdentity) {
  SoftHsmToken& token = SharedSoftHsmToken();
  SoftHsmToken::Identity identity = token.AddIdentity("A1", "support key", {"Support User", "1A2B3C"});
  const TokenKeyPair& kp = identity.key;
  ASSERT_EQ(kp.modulus.size(), 256u);
  EXPECT_EQ(kp.publicExponent, (Bytes{0x01, 0x00, 0x01}));
  const Bytes& der = identity.certificate;
  ASSERT_FALSE(der.empty());

  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(cert);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Support User");
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  char* hex = BN_bn2hex(serial);
  EXPECT_STREQ(hex, "1A2B3C");
  OPENSSL_free(hex);
  BN_free(serial);
  EXPECT_EQ(X509_verify(cert.get(), token.Ca().key()), 1);
}

}  // namespace
}  // namespace kx::test
