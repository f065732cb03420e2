// EncryptPinByPubkey: raw RSA key block, user-id block, CBC-MAC check value, PIN length field and
// encrypted PIN block, checked with the private key and the openssl tool.
#include "EncryptionActionsFixture.h"

namespace kx::test {
namespace {

using EncryptPinByPubkey = EncryptionActions;

// Every field holds hexadecimal text, two digits per byte, in the order the fields follow each
// other in the answer.
struct Parts {
  std::string tag, rsa, userIdBlock, check, pinLength, pin;
};

// Cuts the answer at fixed offsets counted in hex digits. With a 256-byte modulus the tag is at 0,
// the RSA block at 2, the user-id block at 514, the check value at 546, the length at 562 and the
// PIN block at 564. The caller must pass the modulus size that belongs to the key, and must first
// assert that the request succeeded: substr throws once the offset lies beyond the end of a short
// answer.
Parts Split(const std::string& result, std::size_t modulusBytes) {
  Parts p;
  std::size_t at = 0;
  // Each call moves the shared offset on, so the order of the calls below is the layout itself.
  const auto take = [&](std::size_t n) {
    std::string s = result.substr(at, n);
    at += n;
    return s;
  };
  p.tag = take(2);
  p.rsa = take(2 * modulusBytes);
  p.userIdBlock = take(32);
  p.check = take(16);
  p.pinLength = take(2);
  // The PIN block takes the whole remainder because its size varies with the PIN. Surplus digits
  // therefore show up as a mismatch in the PIN comparison.
  p.pin = result.substr(at);
  return p;
}

TEST_F(EncryptPinByPubkey, BlocksDecryptUnderTheKeyTheRsaBlockCarries) {
  // The expected length is the padded PIN size in hexadecimal: 6 and 8 digits both give 08, while
  // 9 digits need two blocks, 16 bytes, written 10. The tag for the 128-byte modulus is its size,
  // 0x80; 256 does not fit in one byte, and FF is expected there.
  struct Case {
    const char* key;
    std::size_t modulusBytes;
    const char* tag;
    std::string pin;
    const char* pinLength;
  } cases[] = {
      {"user", 256, "FF", "123456", "08"},
      {"user", 256, "FF", "12345678", "08"},
      {"small", 128, "80", "123456789", "10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.pin);
    const Answer answer =
        Send("EncryptPinByPubkey",
             {{"user_id", "A1"}, {"user_pin", c.pin}, {"publicKey", ModulusHex(c.key)}, {"exponents", "010001"}});
    ASSERT_EQ(answer.status, 200);
    ASSERT_EQ(answer.code(), "0") << answer.body;
    const Parts p = Split(answer.result(), c.modulusBytes);
    EXPECT_EQ(p.tag, c.tag);

    // Mode "none" returns the full decrypted block with nothing stripped, so both the key and the
    // filler behind it can be checked.
    const Bytes block = ToolRsaDecrypt(c.key, FromHex(p.rsa), "none");
    ASSERT_EQ(block.size(), c.modulusBytes);
    // Raw RSA needs a number smaller than the modulus. A full-length modulus has its top bit set,
    // so a first byte of at most 0x0F guarantees this. That byte is also the first byte of the
    // Triple-DES key.
    EXPECT_LE(block[0], 0x0F);
    EXPECT_EQ(Bytes(block.begin() + 16, block.end()), Bytes(c.modulusBytes - 16, 0));
    const Bytes key(block.begin(), block.begin() + 16);

    // "A1" is 41 31, followed by fourteen spaces (20) to fill 16 bytes.
    EXPECT_EQ(p.userIdBlock, "41312020202020202020202020202020");
    // Without padding, the 16 input bytes give two 8-byte cipher blocks. Skipping 16 hex digits
    // leaves the second, which depends on both input blocks through the chaining and so serves as
    // the MAC.
    const Bytes cbc = ToolEncrypt("des-ede-cbc", key, FromHex(p.userIdBlock), "-iv 0000000000000000 -nopad");
    EXPECT_EQ(p.check, ToHex(cbc).substr(16));

    EXPECT_EQ(p.pinLength, c.pinLength);
    Bytes pinBlock = ToBytes(c.pin);
    // Rounds up to a multiple of 8 and fills with zero bytes: 6 becomes 8, 9 becomes 16, and 8
    // stays 8 because a full block gets no extra padding.
    pinBlock.resize((pinBlock.size() + 7) / 8 * 8, 0);
    EXPECT_EQ(p.pin, ToHex(ToolEncrypt("des-ede", key, pinBlock, "-nopad")));
  }
}

// Leading zero bytes on modulus and exponent must not change the layout. If the extra byte were
// counted, the RSA block would be 257 bytes long and every later offset in Split would shift by
// two digits.
TEST_F(EncryptPinByPubkey, ModulusWithSignByteIsTheSameKey) {
  const Answer answer = Send(
      "EncryptPinByPubkey",
      {{"user_id", "A1"}, {"user_pin", "1234"}, {"publicKey", "00" + ModulusHex("user")}, {"exponents", "00010001"}});
  ASSERT_EQ(answer.code(), "0") << answer.body;
  const Parts p = Split(answer.result(), 256);
  EXPECT_EQ(p.tag, "FF");
  EXPECT_EQ(ToolRsaDecrypt("user", FromHex(p.rsa), "none").size(), 256u);
}

TEST_F(EncryptPinByPubkey, RefusedInputs) {
  const std::string modulus = ModulusHex("user");
  // Two kinds of refusal are told apart. A missing or empty parameter, or a 17-byte user id, gives
  // status 400 with code "0"; values rejected later give status 200 with their own code. The bad
  // keys cover non-hex digits, an odd digit count, a modulus of only 15 bytes and a 7-byte
  // exponent. A null message means the text is not checked.
  struct Case {
    nlohmann::json data;
    int status;
    const char* code;
    const char* message;
  } cases[] = {
      {{{"user_id", "A1"}, {"user_pin", "1234"}, {"publicKey", modulus}}, 400, "0", nullptr},
      {{{"user_id", ""}, {"user_pin", "1234"}, {"publicKey", modulus}, {"exponents", "010001"}}, 400, "0", nullptr},
      {{{"user_id", "ABCDEFGHIJKLMNOPQ"}, {"user_pin", "1234"}, {"publicKey", modulus}, {"exponents", "010001"}},
       400,
       "0",
       nullptr},
      {{{"user_id", "A1"}, {"user_pin", "1234"}, {"publicKey", "XY" + modulus}, {"exponents", "010001"}},
       200,
       "0x3002",
       "invalid public key"},
      {{{"user_id", "A1"}, {"user_pin", "1234"}, {"publicKey", modulus + "0"}, {"exponents", "010001"}},
       200,
       "0x3002",
       "invalid public key"},
      {{{"user_id", "A1"}, {"user_pin", "1234"}, {"publicKey", modulus.substr(0, 30)}, {"exponents", "010001"}},
       200,
       "0x3002",
       "invalid public key"},
      {{{"user_id", "A1"}, {"user_pin", "1234"}, {"publicKey", modulus}, {"exponents", "01000000000001"}},
       200,
       "0x3002",
       "invalid public key"},
      {{{"user_id", "A1"}, {"user_pin", "1234"}, {"publicKey", modulus}, {"exponents", "0x10001"}},
       200,
       "0x3002",
       "invalid public key"},
      {{{"user_id", "A1"}, {"user_pin", std::string(121, '1')}, {"publicKey", modulus}, {"exponents", "010001"}},
       200,
       "0x3005",
       "invalid PIN length"},
      // An even modulus is no RSA key: the RSA step fails.
      {{{"user_id", "A1"},
        {"user_pin", "1234"},
        {"publicKey", modulus.substr(0, modulus.size() - 1) + "0"},
        {"exponents", "010001"}},
       200,
       "0x3018",
       "Encrypt PIN faied in cryptoUtil.RSAPublicEncrypt[2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.dump().substr(0, 100));
    const Answer answer = Send("EncryptPinByPubkey", c.data);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.code(), c.code);
    EXPECT_EQ(answer.result(), "");
    if (c.message != nullptr) {
      EXPECT_EQ(answer.body.value("error_message", std::string()), c.message);
    }
  }
  // 120 bytes of PIN are accepted: 0x78 in the length field.
  const Answer longest =
      Send("EncryptPinByPubkey",
           {{"user_id", "A1"}, {"user_pin", std::string(120, '1')}, {"publicKey", modulus}, {"exponents", "010001"}});
  ASSERT_EQ(longest.code(), "0");
  // 120 is already a multiple of 8, so the length stays 0x78. The 121-digit PIN refused above
  // would round up to 128.
  EXPECT_EQ(Split(longest.result(), 256).pinLength, "78");
}

}  // namespace
}  // namespace kx::test
