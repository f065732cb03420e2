// EncryptPin: the RSA-wrapped Triple-DES key, the user-id block and both encrypted blocks, each
// checked with the private key and the openssl tool.
#include "EncryptionActionsFixture.h"

namespace kx::test {
namespace {

using EncryptPin = EncryptionActions;

// The certificate parameter as one Base64 line of its DER, without the PEM lines.
std::string OneLineBase64(const std::string& pem) {
  // Keeps what lies between the end of the BEGIN line and the END marker. Only LF is dropped, so
  // the PEM text is expected to use plain LF line ends.
  std::string line;
  std::size_t start = pem.find('\n') + 1;
  const std::size_t end = pem.find("-----END");
  for (std::size_t i = start; i < end; ++i) {
    if (pem[i] != '\n') line += pem[i];
  }
  return line;
}

TEST_F(EncryptPin, EveryPartDecryptsToItsBlock) {
  const std::string pem = Text("user.pem");
  // Both spellings of the certificate must lead to the same layout. The encrypted parts are
  // compared under the key recovered from each answer, so the two answers need not be equal.
  for (const std::string& certificate : {pem, OneLineBase64(pem)}) {
    SCOPED_TRACE(certificate.size());
    const Answer answer = Send("EncryptPin", {{"user_id", "A1"}, {"user_pin", "123456"}, {"certificate", certificate}});
    ASSERT_EQ(answer.status, 200);
    ASSERT_EQ(answer.code(), "0") << answer.body;
    const std::string result = answer.result();
    // In hex digits: 512 for the RSA block of a 2048-bit key, 32 for the readable user-id block,
    // 32 for its encryption and 16 for one PIN block. Asserting the total first keeps the substr
    // offsets below in range.
    ASSERT_EQ(result.size(), 512u + 32u + 32u + 16u);

    // The tool removes the PKCS #1 padding, which leaves just the 16-byte two-key Triple-DES key.
    const Bytes key = ToolRsaDecrypt("user", FromHex(result.substr(0, 512)), "pkcs1");
    ASSERT_EQ(key.size(), 16u);
    const std::string userIdBlock = "4131" + std::string() + "2020202020202020202020202020";
    EXPECT_EQ(result.substr(512, 32), userIdBlock);
    // The block is already a multiple of 8 bytes, so -nopad is needed; otherwise openssl would
    // append another block and the comparison would fail.
    EXPECT_EQ(result.substr(544, 32), ToHex(ToolEncrypt("des-ede", key, FromHex(userIdBlock), "-nopad")));
    // The PIN is filled with zero bytes, unlike the user id, which is filled with spaces.
    const Bytes pinBlock = {'1', '2', '3', '4', '5', '6', 0, 0};
    EXPECT_EQ(result.substr(576, 16), ToHex(ToolEncrypt("des-ede", key, pinBlock, "-nopad")));
  }
}

TEST_F(EncryptPin, FullBlocksAndRefusedParameters) {
  const std::string pem = Text("user.pem");
  // Exactly 16 bytes of user id and 8 of PIN fill the blocks.
  const Answer full =
      Send("EncryptPin", {{"user_id", "ABCDEFGHIJKLMNOP"}, {"user_pin", "12345678"}, {"certificate", pem}});
  ASSERT_EQ(full.code(), "0");
  // With all 16 bytes used there is no filler, so the block is the user id itself.
  EXPECT_EQ(full.result().substr(512, 32), ToHex(ToBytes("ABCDEFGHIJKLMNOP")));

  // Covers absent, empty, wrongly typed and overlong parameters, and data that is no object. Each
  // must end in status 400 with an empty result, so no part of an encrypted answer goes out.
  const nlohmann::json refused[] = {
      {{"user_pin", "1234"}, {"certificate", pem}},
      {{"user_id", "A1"}, {"user_pin", ""}, {"certificate", pem}},
      {{"user_id", "A1"}, {"user_pin", "1234"}},
      {{"user_id", "A1"}, {"user_pin", 1234}, {"certificate", pem}},
      {{"user_id", "ABCDEFGHIJKLMNOPQ"}, {"user_pin", "1234"}, {"certificate", pem}},  // 17 bytes
      {{"user_id", "A1"}, {"user_pin", "123456789"}, {"certificate", pem}},            // 9 bytes
      "not an object",
  };
  for (const auto& data : refused) {
    SCOPED_TRACE(data.dump().substr(0, 80));
    const Answer answer = Send("EncryptPin", data);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.code(), "0");
    EXPECT_EQ(answer.result(), "");
  }
}

TEST_F(EncryptPin, CertificateWithoutUsableKeyGivesTheCertificateCode) {
  // The parameter is present and is a string, so the request passes the parameter check and fails
  // only when the certificate is read: status 200 with an error code instead of 400.
  const Answer garbage = Send("EncryptPin", {{"user_id", "A1"}, {"user_pin", "1234"}, {"certificate", "QUJD"}});
  EXPECT_EQ(garbage.status, 200);
  EXPECT_EQ(garbage.code(), "0x2004");
  EXPECT_FALSE(garbage.body.contains("error_message"));
}

}  // namespace
}  // namespace kx::test
