// The crypto utility against published test vectors and the openssl command-line tool.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "CryptoTestSupport.h"
#include "crypto/OrbCryptoUtility.h"

namespace kx::test {
namespace {

// Encrypts `data` with `openssl enc` (the reference) and returns the ciphertext.
Bytes OpenSslEncrypt(const ScratchDir& dir, const std::string& cipher, const Bytes& key, const Bytes& data,
                     const std::string& extra = "") {
  // The tool works on files, so the data goes through plain.bin and cipher.bin. Both names are
  // fixed, so a second call with the same directory overwrites what the first one left.
  WriteBytes(dir / "plain.bin", data);
  // -K hands over the raw key in hex: there is no password derivation and no salt header, so the
  // output is bare ciphertext that can be compared byte for byte. `extra` carries the IV, -nopad
  // or provider options.
  OpenSsl("enc -" + cipher + " -K " + ToHex(key) + " " + extra + " -in " + (dir / "plain.bin") + " -out " +
          (dir / "cipher.bin"));
  return ReadFileBytes(dir / "cipher.bin");
}

// Repeatable test data: byte i is (i * 7 + 3) mod 256, so 3, 10, 17 and so on. As 7 is odd, a
// value comes back only after 256 bytes, so neighbouring cipher blocks differ and a swapped or
// dropped block shows up in a comparison.
Bytes Pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
  return bytes;
}

// GoogleTest builds a new fixture object for each test, so neither the utility object nor the
// scratch files carry over from one test to the next.
class CryptoUtility : public ::testing::Test {
 protected:
  OrbCryptoUtility crypto;
  ScratchDir dir;
};

// ---- Base64 ----------------------------------------------------------------------------------

TEST_F(CryptoUtility, Base64EncodeIsOneLineWithTerminatorAndAnswersSizeQueries) {
  // Three bytes fill exactly one group of four characters, so the text has no '=' padding.
  const Bytes three = ToBytes("abc");
  std::uint64_t length = 0;
  // A null output is a size query. It answers with the too-small code, not kOk, and writes the
  // needed length, which does not count the terminator.
  EXPECT_EQ(crypto.Base64Encode(three.data(), 3, nullptr, &length), kCryptoOutputTooSmall);
  EXPECT_EQ(length, 4u);
  // The filler makes the terminator visible: the fifth byte is zero afterwards only if the encoder
  // wrote it.
  char text[5] = {'x', 'x', 'x', 'x', 'x'};
  // `length` is still 4 from the size query, yet five bytes are written. The capacity passed in
  // leaves out the terminator, so the real buffer must be one byte larger than the length given.
  EXPECT_EQ(crypto.Base64Encode(three.data(), 3, text, &length), kOk);
  EXPECT_EQ(std::string(text, 5), std::string("YWJj\0", 5));

  // One below the need is refused, and the needed length replaces the value passed in, so the
  // caller can retry with the same variable.
  std::uint64_t tooSmall = 3;
  EXPECT_EQ(crypto.Base64Encode(three.data(), 3, text, &tooSmall), kCryptoOutputTooSmall);
  EXPECT_EQ(tooSmall, 4u);
  EXPECT_EQ(crypto.Base64Encode(nullptr, 3, text, &length), kCryptoInputMissing);
  EXPECT_EQ(crypto.Base64Encode(three.data(), 0, text, &length), kCryptoInputMissing);

  // 100 bytes: one line of 136 characters, the same text as `openssl base64 -A`.
  const Bytes hundred = Pattern(100);
  // 100 bytes make 34 groups of three, the last one partial, so 34 * 4 = 136 characters and one
  // more byte for the terminator.
  std::string encoded(137, '\0');
  length = 136;
  ASSERT_EQ(crypto.Base64Encode(hundred.data(), hundred.size(), encoded.data(), &length), kOk);
  EXPECT_EQ(length, 136u);
  // Cuts off the terminator so that only the text is compared.
  encoded.resize(136);
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  WriteBytes(dir / "hundred.bin", hundred);
  EXPECT_EQ(encoded + "\n", OpenSsl("base64 -A -in " + (dir / "hundred.bin")) + "\n");
}

// The size query has to look at the padding: characters / 4 * 3, less one for each '='. For
// "YWJjZA==" that is 8 / 4 * 3 - 2 = 4, and for "YWI=" it is 3 - 1 = 2.
TEST_F(CryptoUtility, Base64DecodeReportsExpectedSizeAndDecodes) {
  struct Case {
    const char* text;
    std::uint64_t expected;
    const char* plain;
  } cases[] = {{"YWJj", 3, "abc"}, {"YWI=", 2, "ab"}, {"YQ==", 1, "a"}, {"YWJjZA==", 4, "abcd"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::uint64_t textLength = std::string(c.text).size();
    std::uint64_t length = 0;
    EXPECT_EQ(crypto.Base64Decode(c.text, textLength, nullptr, &length), kCryptoOutputTooSmall);
    EXPECT_EQ(length, c.expected);
    // The buffer has exactly the reported size. Decoding needs no spare byte for a terminator,
    // unlike Base64Encode.
    Bytes out(length);
    ASSERT_EQ(crypto.Base64Decode(c.text, textLength, out.data(), &length), kOk);
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(length)), c.plain);
  }
  std::uint64_t length = 10;
  Bytes out(10);
  // Absent text, by null pointer or by zero length, is an error. Text that is present but invalid
  // is not, as the last case here shows.
  EXPECT_EQ(crypto.Base64Decode(nullptr, 4, out.data(), &length), kCryptoInputMissing);
  EXPECT_EQ(crypto.Base64Decode("", 0, out.data(), &length), kCryptoInputMissing);
  // Text that is not Base64 decodes to nothing, with code 0.
  length = 10;
  EXPECT_EQ(crypto.Base64Decode("!!!!", 4, out.data(), &length), kOk);
  // The code alone does not tell whether decoding worked; a caller has to look at the length as
  // well.
  EXPECT_EQ(length, 0u);
}

TEST_F(CryptoUtility, Base64DecodeLineModeFollowsTheLineFeedAtIndex65) {
  const Bytes raw = Pattern(150);
  // 150 bytes are 50 whole groups, so 200 characters without '=' and a terminator. The line can
  // therefore be cut at other places without padding getting in the way.
  std::string line(201, '\0');
  std::uint64_t length = 200;
  ASSERT_EQ(crypto.Base64Encode(raw.data(), raw.size(), line.data(), &length), kOk);
  line.resize(length);

  // Lines of 65 characters put a line feed at index 65: decoded as broken into lines.
  const std::string lines65 = line.substr(0, 65) + "\n" + line.substr(65, 65) + "\n" + line.substr(130) + "\n";
  // Far more than the 150 bytes expected, so the capacity plays no part in the first two
  // decodings.
  Bytes out(400);
  length = out.size();
  ASSERT_EQ(crypto.Base64Decode(lines65.c_str(), lines65.size(), out.data(), &length), kOk);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(length)), raw);

  // A 64-character line and a line feed: index 65 is no line feed, so it is read as one line
  // without breaks, which does not decode.
  const std::string lines64 = line.substr(0, 64) + "\n" + line.substr(64) + "\n";
  length = out.size();
  ASSERT_EQ(crypto.Base64Decode(lines64.c_str(), lines64.size(), out.data(), &length), kOk);
  // The failed reading ends like "!!!!" above: code 0 and a length of zero.
  EXPECT_EQ(length, 0u);

  // Never more than the capacity given, even when the text decodes to more.
  length = 120;
  Bytes guarded(130, 0xEE);
  ASSERT_EQ(crypto.Base64Decode(lines65.c_str(), 120, guarded.data(), &length), kOk);
  EXPECT_LE(length, 120u);
  EXPECT_EQ(guarded[120], 0xEE);
}

// ---- Hexadecimal, random, digests ----------------------------------------------------------

TEST_F(CryptoUtility, HexEncodeAndDecode) {
  // 0x0A needs its leading zero kept and 0xFF needs two letters, so the pair fixes both the digit
  // width and the upper case of the output.
  const unsigned char bytes[] = {0x0A, 0xFF};
  char text[5] = {'x', 'x', 'x', 'x', 'x'};
  // The return value is 2 for two input bytes, although four digits and a terminator are written.
  EXPECT_EQ(crypto.HexEncode(bytes, 2, text), 2);
  EXPECT_EQ(std::string(text, 5), std::string("0AFF\0", 5));

  struct Case {
    std::string text;
    Bytes expected;
  } cases[] = {
      {"0aff", {0x0A, 0xFF}},
      {"0AfF12", {0x0A, 0xFF, 0x12}},
      {"0A1", {0x0A}},     // a lone last digit is not read
      {"0AZZ12", {0x0A}},  // decoding stops before a pair that is not hexadecimal
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The text is copied into a buffer of exactly its length: reading past it would be caught by ASan.
    std::unique_ptr<char[]> exact(new char[c.text.size() + 1]);
    std::memcpy(exact.get(), c.text.data(), c.text.size());
    // Eight bytes are more than the longest expected result of three.
    Bytes out(8, 0xEE);
    // The returned count is the only sign of where decoding stopped; there is no error code.
    // "0AZZ12" gives 1: the valid pair 12 after the bad one is not picked up again.
    const int count = crypto.HexDecode(exact.get(), static_cast<int>(c.text.size()), out.data());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + count), c.expected);
  }
}

TEST_F(CryptoUtility, RandomBytesNeedsAMultipleOfEight) {
  Bytes out(16, 0);
  // 12 is not a multiple of eight. The refusal comes before anything is written, which is why the
  // buffer must still be all zero.
  EXPECT_EQ(crypto.RandomBytes(12, out.data()), kCryptoRandomLength);
  EXPECT_EQ(out, Bytes(16, 0));
  EXPECT_EQ(crypto.RandomBytes(16, out.data()), kOk);
  // Sixteen random bytes are all zero with a chance of 1 in 2^128, so this check does not fail by
  // accident.
  EXPECT_NE(out, Bytes(16, 0));
}

TEST_F(CryptoUtility, Sha256DigestInfoMatchesTheTool) {
  const Bytes data = ToBytes("hello");
  WriteBytes(dir / "hello.bin", data);
  // With -r the tool prints the digest first and the file name after it. A SHA-256 digest is 32
  // bytes, so 64 hex digits.
  const std::string toolDigest = OpenSsl("dgst -sha256 -r " + (dir / "hello.bin")).substr(0, 64);

  Bytes info(64);
  // The result is a 19-byte prefix and a 32-byte digest, 51 in all. 50 is one short, and the
  // refused call leaves 51 in `length`, which then serves as the capacity of the next call.
  std::uint64_t length = 50;
  EXPECT_EQ(crypto.SHA256DigestInfo(data.data(), data.size(), info.data(), &length), kCryptoOutputTooSmall);
  EXPECT_EQ(length, 51u);
  ASSERT_EQ(crypto.SHA256DigestInfo(data.data(), data.size(), info.data(), &length), kOk);
  ASSERT_EQ(length, 51u);
  // The tool prints lower-case digits while ToHex gives upper case, so the tool's digest goes
  // through FromHex and back before the comparison.
  EXPECT_EQ(ToHex(Bytes(info.begin(), info.begin() + 51)),
            "3031300D060960864801650304020105000420" + ToHex(FromHex(toolDigest)));
  EXPECT_EQ(crypto.SHA256DigestInfo(nullptr, 1, info.data(), &length), kCryptoInputMissing);
}

// ---- DES, Triple-DES, AES ------------------------------------------------------------------

TEST_F(CryptoUtility, DesMatchesTheStandardVectorAndPadsAWholeBlock) {
  const Bytes key = FromHex("0123456789ABCDEF");
  // FIPS 81 example: "Now is t" under 0123456789ABCDEF is 3FA40E8A984D4815 (then the padding block).
  const Bytes plain = ToBytes("Now is t");
  std::uint64_t length = 0;
  EXPECT_EQ(crypto.DESEncrypt(key.data(), plain.data(), plain.size(), nullptr, &length), kCryptoOutputTooSmall);
  // Eight bytes fill a block, and padding still adds a whole one, so 16.
  EXPECT_EQ(length, 16u);
  Bytes out(length);
  ASSERT_EQ(crypto.DESEncrypt(key.data(), plain.data(), plain.size(), out.data(), &length), kOk);
  // Only the first block is compared, since the published example does not include the padding
  // block.
  EXPECT_EQ(ToHex(out).substr(0, 16), "3FA40E8A984D4815");

  // The sizes lie around a block boundary and well beyond it: 7 needs 8 bytes, 8 and 9 need 16,
  // and 1000 needs (125 + 1) * 8 = 1008.
  for (std::size_t size : {7u, 8u, 9u, 1000u}) {
    SCOPED_TRACE(size);
    const Bytes data = Pattern(size);
    std::uint64_t needed = 0;
    // The return code of the size query was checked above; here only the length matters.
    crypto.DESEncrypt(key.data(), data.data(), data.size(), nullptr, &needed);
    EXPECT_EQ(needed, (size / 8 + 1) * 8);
    Bytes cipher(needed);
    ASSERT_EQ(crypto.DESEncrypt(key.data(), data.data(), data.size(), cipher.data(), &needed), kOk);
    cipher.resize(needed);
    // OpenSSL 3 keeps single DES in its legacy provider. Naming a provider stops the default one
    // from loading by itself, so both have to be given.
    EXPECT_EQ(cipher, OpenSslEncrypt(dir, "des-ecb", key, data, "-provider legacy -provider default"));

    // One byte more than the ciphertext, because DESDecrypt puts a zero byte after the plaintext.
    // The 0xEE filler proves that this zero was written.
    Bytes back(cipher.size() + 1, 0xEE);
    std::uint64_t backLength = back.size();
    ASSERT_EQ(crypto.DESDecrypt(key.data(), cipher.data(), cipher.size(), back.data(), &backLength), kOk);
    EXPECT_EQ(backLength, size);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + static_cast<long>(size)), data);
    EXPECT_EQ(back[size], 0);
  }
}

TEST_F(CryptoUtility, DesDecryptFailures) {
  const Bytes key = FromHex("0123456789ABCDEF");
  const Bytes plain = ToBytes("12345678");
  Bytes cipher(16);
  std::uint64_t length = cipher.size();
  ASSERT_EQ(crypto.DESEncrypt(key.data(), plain.data(), plain.size(), cipher.data(), &length), kOk);
  Bytes out(17);
  std::uint64_t outLength = out.size();
  const Bytes wrong = FromHex("FEDCBA9876543210");
  // A wrong key is noticed only by the padding it leaves in the last block. Another wrong key
  // could by chance leave valid padding, about once in 256, so this key and text should not be
  // changed without checking the outcome.
  EXPECT_EQ(crypto.DESDecrypt(wrong.data(), cipher.data(), cipher.size(), out.data(), &outLength), kCryptoDecryptFinal);
  EXPECT_EQ(crypto.DESDecrypt(nullptr, cipher.data(), cipher.size(), out.data(), &outLength), kCryptoKeyMissing);
  EXPECT_EQ(crypto.DESDecrypt(key.data(), cipher.data(), 0, out.data(), &outLength), kCryptoInputMissing);
  // The output needs room for the plaintext and its terminator.
  outLength = 16;
  EXPECT_EQ(crypto.DESDecrypt(key.data(), cipher.data(), cipher.size(), out.data(), &outLength), kCryptoOutputTooSmall);
  // The room needed is worked out from the ciphertext, 16 + 1 = 17, although the plaintext is only
  // eight bytes long.
  EXPECT_EQ(outLength, 17u);
}

TEST_F(CryptoUtility, TripleDesPadsOnlyAPartialLastBlock) {
  const Bytes key16 = FromHex("0123456789ABCDEFFEDCBA9876543210");
  const Bytes key24 = FromHex("0123456789ABCDEFFEDCBA98765432100011223344556677");
  struct Case {
    int type;
    const char* cipher;
    // A reference to the key above, which outlives the table; the two-key cases share one key.
    const Bytes& key;
    std::string extra;
  } cases[] = {
      {OrbCryptoUtility::kTripleDes2KeyEcb, "des-ede", key16, ""},
      {OrbCryptoUtility::kTripleDes3KeyEcb, "des-ede3", key24, ""},
      {OrbCryptoUtility::kTripleDes2KeyCbc, "des-ede-cbc", key16, "-iv 0000000000000000"},
  };
  for (const Case& c : cases) {
    for (std::size_t size : {8u, 10u, 16u, 1000u}) {
      SCOPED_TRACE(std::string(c.cipher) + " " + std::to_string(size));
      const Bytes data = Pattern(size);
      std::uint64_t length = 0;
      EXPECT_EQ(crypto.TripleDESEncrypt(c.type, c.key.data(), data.data(), data.size(), nullptr, &length),
                kCryptoOutputTooSmall);
      // Rounded up to whole blocks: 8 stays 8, 10 becomes 16 and 1000 stays 1000, where DESEncrypt
      // would ask for 1008.
      EXPECT_EQ(length, (size + 7) / 8 * 8);
      Bytes out(length);
      ASSERT_EQ(crypto.TripleDESEncrypt(c.type, c.key.data(), data.data(), data.size(), out.data(), &length), kOk);
      out.resize(length);
      // Whole blocks: no padding block at all. A partial block: PKCS #5 padding in it.
      const std::string padding = size % 8 == 0 ? "-nopad" : "";
      // The calls take no IV argument, so the CBC case also shows that the utility starts its
      // chain from the same vector that `extra` gives the tool.
      EXPECT_EQ(out, OpenSslEncrypt(dir, c.cipher, c.key, data, c.extra + " " + padding));
    }
  }
  // Ten bytes: the last block carries six bytes of value 06 before encryption.
  const Bytes ten = Pattern(10);
  Bytes out(16);
  std::uint64_t length = out.size();
  ASSERT_EQ(crypto.TripleDESEncrypt(0, key16.data(), ten.data(), ten.size(), out.data(), &length), kOk);
  // 16 - 10 = 6 bytes are missing, so six bytes of 06 are added by hand. Encrypting them with
  // -nopad must give the same ciphertext as the utility's own padding.
  Bytes padded = ten;
  padded.insert(padded.end(), 6, 0x06);
  EXPECT_EQ(out, OpenSslEncrypt(dir, "des-ede", key16, padded, "-nopad"));

  // Types 0 to 2 are the Triple-DES modes used here; 3 belongs neither to them nor to the AES
  // types 4 to 9.
  EXPECT_EQ(crypto.TripleDESEncrypt(3, key16.data(), ten.data(), ten.size(), out.data(), &length),
            kCryptoModeUnsupported);
  EXPECT_EQ(crypto.TripleDESEncrypt(0, nullptr, ten.data(), ten.size(), out.data(), &length), kCryptoKeyMissing);
}

TEST_F(CryptoUtility, AesMatchesPublishedVectorsAndTheTool) {
  // FIPS-197 appendix C (ECB, one block; the second block is the padding).
  struct Vector {
    // Also the index into kCipherNames below.
    int type;
    const char* key;
    // Null marks an ECB vector. The loop then passes a filler IV for encryption, a null one for
    // decryption and no -iv option to the tool.
    const char* iv;
    const char* plain;
    const char* firstBlock;
  } vectors[] = {
      {4, "000102030405060708090A0B0C0D0E0F", nullptr, "00112233445566778899AABBCCDDEEFF",
       "69C4E0D86A7B0430D8CDB78070B4C55A"},
      {5, "000102030405060708090A0B0C0D0E0F1011121314151617", nullptr, "00112233445566778899AABBCCDDEEFF",
       "DDA97CA4864CDFE06EAF70A0EC0D7191"},
      {6, "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", nullptr,
       "00112233445566778899AABBCCDDEEFF", "8EA2B7CA516745BFEAFC49904B496089"},
      // SP 800-38A F.2.1 / F.2.3 / F.2.5 (CBC, first block).
      {7, "2B7E151628AED2A6ABF7158809CF4F3C", "000102030405060708090A0B0C0D0E0F", "6BC1BEE22E409F96E93D7E117393172A",
       "7649ABAC8119B246CEE98E9B12E9197D"},
      {8, "8E73B0F7DA0E6452C810F32B809079E562F8EAD2522C6B7B", "000102030405060708090A0B0C0D0E0F",
       "6BC1BEE22E409F96E93D7E117393172A", "4F021DB243BC633D7178183A9FA071E8"},
      {9, "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4", "000102030405060708090A0B0C0D0E0F",
       "6BC1BEE22E409F96E93D7E117393172A", "F58C4C04D6E5F1BA779EABFB5F7BFBD6"},
  };
  // Looked up directly by type, so the four empty names keep 4 to 9 in place. A vector with a new
  // type needs a name here too.
  static const std::string kCipherNames[] = {
      "", "", "", "", "aes-128-ecb", "aes-192-ecb", "aes-256-ecb", "aes-128-cbc", "aes-192-cbc", "aes-256-cbc"};
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.type);
    const Bytes key = FromHex(v.key);
    // AESEncrypt refuses a null IV even for ECB, so some value must be passed. The tool gets none,
    // and the equal ciphertexts show that the filler has no effect.
    const Bytes iv = v.iv != nullptr ? FromHex(v.iv) : Bytes(16, 0x5A);  // ECB: given but not used
    const Bytes plain = FromHex(v.plain);
    std::uint64_t length = 0;
    EXPECT_EQ(crypto.AESEncrypt(v.type, key.data(), iv.data(), plain.data(), plain.size(), nullptr, &length),
              kCryptoOutputTooSmall);
    // A 16-byte block is followed by a whole block of padding, so 32.
    EXPECT_EQ(length, 32u);
    Bytes out(length);
    ASSERT_EQ(crypto.AESEncrypt(v.type, key.data(), iv.data(), plain.data(), plain.size(), out.data(), &length), kOk);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(ToHex(out).substr(0, 32), v.firstBlock);

    // Odd sizes against the tool, and back.
    const Bytes data = Pattern(1001);
    std::uint64_t needed = 0;
    crypto.AESEncrypt(v.type, key.data(), iv.data(), data.data(), data.size(), nullptr, &needed);
    Bytes cipher(needed);
    ASSERT_EQ(crypto.AESEncrypt(v.type, key.data(), iv.data(), data.data(), data.size(), cipher.data(), &needed), kOk);
    // The vector keeps the size from the query, so equality also proves that the query was exact.
    EXPECT_EQ(cipher, OpenSslEncrypt(dir, kCipherNames[v.type], key, data, v.iv != nullptr ? "-iv " + ToHex(iv) : ""));
    // As large as the ciphertext and no more: AESDecrypt needs no spare byte for a terminator,
    // unlike DESDecrypt.
    Bytes back(cipher.size());
    std::uint64_t backLength = back.size();
    // Decryption accepts a null IV for ECB, where encryption insists on one.
    ASSERT_EQ(crypto.AESDecrypt(v.type, key.data(), v.iv != nullptr ? iv.data() : nullptr, cipher.data(), cipher.size(),
                                back.data(), &backLength),
              kOk);
    back.resize(backLength);
    EXPECT_EQ(back, data);
  }
}

TEST_F(CryptoUtility, AesErrorCodesFollowTheOrderOfTheChecks) {
  const Bytes key(32, 1), iv(16, 0), data(16, 2);
  Bytes out(32);
  std::uint64_t length = out.size();
  // Just one argument is wrong in each of these five calls, so the code returned can only stem
  // from that one.
  EXPECT_EQ(crypto.AESEncrypt(6, nullptr, iv.data(), data.data(), 16, out.data(), &length), kCryptoKeyMissing);
  EXPECT_EQ(crypto.AESEncrypt(6, key.data(), nullptr, data.data(), 16, out.data(), &length), kCryptoIvMissing);
  EXPECT_EQ(crypto.AESEncrypt(6, key.data(), iv.data(), nullptr, 16, out.data(), &length), kCryptoInputMissing);
  // 3 and 10 are the nearest values outside the supported types 4 to 9.
  EXPECT_EQ(crypto.AESEncrypt(3, key.data(), iv.data(), data.data(), 16, out.data(), &length), kCryptoModeUnsupported);
  EXPECT_EQ(crypto.AESEncrypt(10, key.data(), iv.data(), data.data(), 16, out.data(), &length), kCryptoModeUnsupported);

  ASSERT_EQ(crypto.AESEncrypt(6, key.data(), iv.data(), data.data(), 16, out.data(), &length), kOk);
  const Bytes otherKey(32, 9);
  Bytes back(32);
  std::uint64_t backLength = back.size();
  // As with DES, a wrong key is reported by the padding check at the end of decryption.
  EXPECT_EQ(crypto.AESDecrypt(6, otherKey.data(), nullptr, out.data(), 32, back.data(), &backLength),
            kCryptoDecryptFinal);
  EXPECT_EQ(crypto.AESDecrypt(2, key.data(), nullptr, out.data(), 32, back.data(), &backLength),
            kCryptoModeUnsupported);
  // The capacity is held against the 32 bytes of ciphertext, so 31 is refused although the
  // plaintext has only 16.
  backLength = 31;
  EXPECT_EQ(crypto.AESDecrypt(6, key.data(), nullptr, out.data(), 32, back.data(), &backLength), kCryptoOutputTooSmall);
}

// ---- RSA -------------------------------------------------------------------------------------

class CryptoUtilityRsa : public CryptoUtility {
 protected:
  // Making an RSA key is slow, so the whole suite shares one. Its 1024 bits give a modulus of 128
  // bytes, on which the lengths 127 and 128 in the tests below rest.
  static void SetUpTestSuite() {
    sDir = new ScratchDir();
    OpenSsl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + (*sDir / "key.pem"));
    OpenSsl("pkey -in " + (*sDir / "key.pem") + " -pubout -out " + (*sDir / "pub.pem"));
    const std::string text = OpenSsl("pkey -in " + (*sDir / "key.pem") + " -noout -text_pub");
    // The modulus as printed ("Modulus:" then hex pairs with colons), without the sign byte.
    const auto start = text.find("Modulus:");
    const auto end = text.find("Exponent:");
    std::string hex;
    // "Modulus:" has eight characters, hence start + 8. Only hex digits are kept, which drops
    // colons, blanks and line breaks; the cast keeps negative char values away from isxdigit.
    for (char c : text.substr(start + 8, end - start - 8)) {
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
    }
    sModulus = FromHex(hex);
    while (!sModulus.empty() && sModulus.front() == 0) sModulus.erase(sModulus.begin());
  }
  static void TearDownTestSuite() { delete sDir; }

  // Decrypts with the private key through the tool.
  Bytes ToolDecrypt(const Bytes& cipher, const std::string& padding) {
    // Messages go into the directory of the single test, while the key stays in the shared one.
    WriteBytes(dir / "rsa.bin", cipher);
    // The tool names the padding modes that the utility numbers: pkcs1 is 1, none is 3 and oaep is
    // 4 in the tests below.
    OpenSsl("pkeyutl -decrypt -inkey " + (*sDir / "key.pem") + " -pkeyopt rsa_padding_mode:" + padding + " -in " +
            (dir / "rsa.bin") + " -out " + (dir / "rsa.out"));
    return ReadFileBytes(dir / "rsa.out");
  }

  static inline ScratchDir* sDir = nullptr;
  static inline Bytes sModulus;
};

TEST_F(CryptoUtilityRsa, PemKeyEncryptsForTheToolToDecrypt) {
  const std::string pem = ReadFileText(*sDir / "pub.pem");
  const Bytes secret = ToBytes("0123456789ABCDEF");
  std::uint64_t length = 0;
  EXPECT_EQ(crypto.RSAPublicEncryptPEM(pem.c_str(), 1, secret.data(), secret.size(), nullptr, &length),
            kCryptoOutputTooSmall);
  // The output is as long as the modulus, 128 bytes, however short the plaintext is.
  EXPECT_EQ(length, 128u);
  Bytes out(length);
  ASSERT_EQ(crypto.RSAPublicEncryptPEM(pem.c_str(), 1, secret.data(), secret.size(), out.data(), &length), kOk);
  // This padding contains random bytes, so the ciphertext differs from run to run. It can only be
  // checked by decrypting it with the private key.
  EXPECT_EQ(ToolDecrypt(out, "pkcs1"), secret);

  EXPECT_EQ(crypto.RSAPublicEncryptPEM(nullptr, 1, secret.data(), 16, out.data(), &length), kCryptoKeyMissing);
  EXPECT_EQ(crypto.RSAPublicEncryptPEM(pem.c_str(), 6, secret.data(), 16, out.data(), &length), kCryptoRsaPadding);
  EXPECT_EQ(crypto.RSAPublicEncryptPEM(pem.c_str(), 1, secret.data(), 0, out.data(), &length), kCryptoInputMissing);
  EXPECT_EQ(crypto.RSAPublicEncryptPEM("not a key", 1, secret.data(), 16, out.data(), &length), kCryptoPemKey);
}

TEST_F(CryptoUtilityRsa, RawModulusEncryptsWithDefaultOrGivenExponent) {
  const Bytes secret = ToBytes("session key bytes");
  std::uint64_t length = 0;
  EXPECT_EQ(
      crypto.RSAPublicEncrypt(sModulus.data(), sModulus.size(), 1, secret.data(), secret.size(), nullptr, &length),
      kCryptoOutputTooSmall);
  EXPECT_EQ(length, 128u);
  Bytes out(128);
  // One byte less than the modulus length; the refused call puts 128 back, which the next call
  // relies on.
  length = 127;
  EXPECT_EQ(
      crypto.RSAPublicEncrypt(sModulus.data(), sModulus.size(), 1, secret.data(), secret.size(), out.data(), &length),
      kCryptoOutputTooSmall);
  EXPECT_EQ(length, 128u);
  ASSERT_EQ(
      crypto.RSAPublicEncrypt(sModulus.data(), sModulus.size(), 1, secret.data(), secret.size(), out.data(), &length),
      kOk);
  // No exponent was passed. The tool can recover the secret only if the default equals the key's
  // own exponent, which genpkey sets to 65537 unless told otherwise.
  EXPECT_EQ(ToolDecrypt(out, "pkcs1"), secret);

  // A leading zero byte of the modulus does not change the key; the exponent may be given.
  Bytes withZero = sModulus;
  // The modulus now has 129 bytes but the same value, and 128 bytes of output are still enough.
  withZero.insert(withZero.begin(), 0);
  // 65537 with a leading zero byte, so a padded exponent is accepted too.
  const unsigned char exponent[] = {0x00, 0x01, 0x00, 0x01};
  length = out.size();
  ASSERT_EQ(crypto.RSAPublicEncrypt(withZero.data(), withZero.size(), 4, secret.data(), secret.size(), out.data(),
                                    &length, exponent, sizeof exponent),
            kOk);
  EXPECT_EQ(ToolDecrypt(out, "oaep"), secret);

  // Raw: the block must be exactly the modulus length and below it.
  Bytes block(128, 0);
  // Raw RSA needs a number below the modulus. A 1024-bit modulus has its top bit set, so its first
  // byte is at least 0x80 and a block starting with 0x0F is smaller.
  block[0] = 0x0F;
  block[5] = 0x42;
  length = out.size();
  ASSERT_EQ(
      crypto.RSAPublicEncrypt(sModulus.data(), sModulus.size(), 3, block.data(), block.size(), out.data(), &length),
      kOk);
  EXPECT_EQ(ToolDecrypt(out, "none"), block);
  length = out.size();
  // Without padding a short block is not filled up: 127 bytes fail in the encryption itself.
  EXPECT_EQ(crypto.RSAPublicEncrypt(sModulus.data(), sModulus.size(), 3, block.data(), 127, out.data(), &length),
            kCryptoRsaEncrypt);

  // An exponent of seven bytes is turned down as a bad key before the message is encrypted.
  const unsigned char longExponent[7] = {1, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(crypto.RSAPublicEncrypt(sModulus.data(), sModulus.size(), 1, secret.data(), secret.size(), out.data(),
                                    &length, longExponent, sizeof longExponent),
            kCryptoPemKey);
  EXPECT_EQ(crypto.RSAPublicEncrypt(nullptr, 0, 1, secret.data(), secret.size(), out.data(), &length),
            kCryptoKeyMissing);
  EXPECT_EQ(
      crypto.RSAPublicEncrypt(sModulus.data(), sModulus.size(), 0, secret.data(), secret.size(), out.data(), &length),
      kCryptoRsaPadding);
  EXPECT_EQ(crypto.RSAPublicEncrypt(sModulus.data(), sModulus.size(), 1, nullptr, 0, out.data(), &length),
            kCryptoInputMissing);
}

}  // namespace
}  // namespace kx::test
