// SignPKCS7 on a real SoftHSM token: every answer checked with `openssl cms -verify`, the empty
// text, NUL bytes and long texts, the missing certificate, and the TWCA module's raw signing.
#include "SignActionsFixture.h"
#include "crypto/PKCS7Encoder.h"
#include "ui/ProgressDialogs.h"

namespace kx::test {
namespace {

using nlohmann::json;

void ExpectSignedData(const std::string& base64, const std::string& text, const Signer& signer) {
  EXPECT_EQ(base64.find_first_of("\r\n"), std::string::npos) << "one line";
  const CmsCheck check = VerifyWithOpenSsl(base64);
  EXPECT_TRUE(check.verified) << check.toolOutput;
  EXPECT_EQ(check.content, Bytes(text.begin(), text.end()));
  ASSERT_EQ(check.certificates.size(), 1u);
  EXPECT_EQ(check.certificates[0], signer.identity.certificate);
}

TEST_F(SignActions, Pkcs7AnswersVerifyWithOpenSslAndCarryTheText) {
  ASSERT_EQ(Load().code(), "0");
  host.Then(TypePin(Pin()));
  const std::vector<std::string> texts = {"hello", "", "中文內容 with ASCII"};
  const Answer answer = Send("SignPKCS7", texts, {{"serialNo", Wang().serial}, {"commonName", Alice().commonName}});
  ASSERT_EQ(answer.code(), "0") << answer.message();
  const auto result = answer.result();
  ASSERT_EQ(result.size(), 3u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectSignedData(result[i], texts[i], Wang());
  }
  EXPECT_EQ(host.shown, std::vector<std::string>{"CLoginTokenWindow"});
}

TEST_F(SignActions, Pkcs7WithoutACertificateStopsAt2004) {
  ASSERT_EQ(Load().code(), "0");
  host.Then(TypePin(Pin()));
  const Answer answer = Send("SignPKCS7", {"a", "b"});
  EXPECT_EQ(answer.code(), "0x2004");
  EXPECT_FALSE(answer.hasResult());
}

// Every byte of every text is signed: a NUL inside a text does not end it, and a text whose
// signed-data takes far more Base64 than a first guess of the area is signed whole.
TEST_F(SignActions, Pkcs7SignsEveryByteOfEveryText) {
  ASSERT_EQ(Load().code(), "0");
  host.Then(TypePin(Pin()));
  const std::string withNul("pay 100 to Alice\0 and 9000 to Mallory", 38);
  const std::vector<std::string> texts = {"short", withNul, std::string(6200, 'k'), std::string(300000, 'x'), "after"};
  const Answer answer = Send("SignPKCS7", texts, {{"commonName", Alice().commonName}, {"signingDialog", true}});
  ASSERT_EQ(answer.code(), "0") << answer.message();
  const auto result = answer.result();
  ASSERT_EQ(result.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectSignedData(result[i], texts[i], Alice());
  }
  EXPECT_GT(result[3].size(), 400000u);
}

TEST_F(SignActions, Pkcs7ThroughTheTwcaModuleSignsTheRawBlock) {
  FaultSession fault;
  MakeService({{"TWCA", FaultModulePath()}});
  ASSERT_EQ(Load("TWCA").code(), "0");
  ASSERT_EQ(service->session.token().token_type(), OrbPKCS11Utility::kTokenTypeTWCA);
  host.Then(TypePin(Pin()));
  const Answer answer = Send("SignPKCS7", {"TWCA text"}, {{"commonName", Alice().commonName}});
  ASSERT_EQ(answer.code(), "0") << answer.message();
  ExpectSignedData(answer.result().at(0), "TWCA text", Alice());
  bool raw = false;
  for (const auto& call : fault.Calls()) raw = raw || call.find("C_SignInit mech=0x3 ") == 0;
  EXPECT_TRUE(raw) << "CKM_RSA_X_509 over the PKCS#1 block";
}

// Each SignPKCS7 looks its key up and hands it to the encoder: a LoadLib in between, after which
// the module hands out its handles afresh (the wrapper forgets its own), changes nothing for the
// next request, even when another key has been looked up meanwhile.
TEST_F(SignActions, Pkcs7SignsWithTheKeyOfItsOwnLookupAfterAReload) {
  ASSERT_EQ(Load().code(), "0");
  host.Then(TypePin(Pin()));
  const Answer first = Send("SignPKCS7", {"before"}, {{"commonName", Alice().commonName}});
  ASSERT_EQ(first.code(), "0") << first.message();

  ASSERT_EQ(Load().code(), "0");
  EXPECT_EQ(service->session.token().generated_private_key(), 0u);
  EXPECT_EQ(service->session.token().generated_public_key(), 0u);
  const std::string& pin = Pin();
  ASSERT_EQ(service->session.token().login_token(reinterpret_cast<const unsigned char*>(pin.data()), pin.size()),
            CKR_OK);
  CK_OBJECT_HANDLE other = 0;
  const Bytes& modulus = Wang().identity.key.modulus;
  ASSERT_EQ(service->session.token().get_private_handle_by_key_modulus(&other, modulus.data(), modulus.size()), CKR_OK);

  host.Then(TypePin(Pin()));
  const Answer again = Send("SignPKCS7", {"after"}, {{"commonName", Alice().commonName}});
  ASSERT_EQ(again.code(), "0") << again.message();
  ExpectSignedData(again.result().at(0), "after", Alice());
}

}  // namespace
}  // namespace kx::test
