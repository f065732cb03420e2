// A PKCS#10 request around a key pair on the token, signed there with CKM_RSA_PKCS.
#include <gtest/gtest.h>

#include "CryptoTestSupport.h"
#include "crypto/CertificateUtility.h"
#include "tests/token/TokenTestSupport.h"

namespace kx::test {
namespace {

TEST(RequestBuilderOnToken, RequestSignedOnTheTokenVerifies) {
  SoftHsmToken& token = SharedSoftHsmToken();
  const TokenKeyPair key = token.AddKeyPair("0A", "Request Key");
  ASSERT_FALSE(key.modulus.empty());
  OrbPKCS11Utility p11;
  ASSERT_EQ(Load(p11, kSoftHsmModule), CKR_OK);
  ASSERT_EQ(p11.login_token(U(token.UserPin()), L(token.UserPin())), CKR_OK);
  CK_OBJECT_HANDLE privateKey = 0;
  ASSERT_EQ(p11.get_private_handle_by_key_modulus(&privateKey, key.modulus.data(), key.modulus.size()), CKR_OK);

  CertificateUtility utility;
  X509ReqPtr request(X509_REQ_new());
  const std::string commonName = "\xE6\xB8\xAC\xE8\xA9\xA6 User";
  const std::string organization = "Example";
  ASSERT_EQ(utility.InitX509RequestByPublicKeyValue(request.get(), key.publicExponent.data(), key.publicExponent.size(),
                                                    key.modulus.data(), key.modulus.size()),
            kOk);
  ASSERT_EQ(utility.SetX509RequestSubjectName(request.get(), U(commonName), commonName.size(), U(organization),
                                              organization.size(), nullptr, 0, nullptr, 0, nullptr, 0),
            kOk);
  Bytes toSign;
  ASSERT_EQ(utility.GetX509RequestToSignData(request.get(), toSign), kOk);
  ASSERT_EQ(toSign.size(), 51u);
  Bytes signature(512);
  CK_ULONG signatureLength = signature.size();
  ASSERT_EQ(p11.sign_pkcs_by_private_key(privateKey, toSign.data(), toSign.size(), signature.data(), &signatureLength),
            CKR_OK);
  signature.resize(signatureLength);
  ASSERT_EQ(utility.SetX509RequestSignature(request.get(), signature.data(), signature.size()), kOk);
  std::string pem;
  ASSERT_EQ(utility.ConvertX509RequestToPEM(request.get(), pem), kOk);
  request.reset();

  ScratchDir dir;
  WriteText(dir / "req.pem", pem);
  std::string out;
  ASSERT_EQ(Shell("openssl req -verify -noout -in " + (dir / "req.pem") + " 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("verify OK"), std::string::npos);
  EXPECT_EQ(OpenSsl("req -noout -subject -nameopt RFC2253,-esc_msb -in " + (dir / "req.pem")),
            "subject=O=" + organization + ",CN=" + commonName + "\n");  // RFC 2253 lists the last RDN first
  const std::string dump = OpenSsl("asn1parse -in " + (dir / "req.pem"));
  EXPECT_LT(dump.find(":commonName"), dump.find(":organizationName"));
  // The key in the request is the token's.
  const std::string modulus = OpenSsl("req -noout -modulus -in " + (dir / "req.pem"));
  EXPECT_EQ(modulus, "Modulus=" + ToHex(key.modulus) + "\n");
}

}  // namespace
}  // namespace kx::test
