// The hexadecimal and Base64 decoders of the crypto utility (and the certificate utility's hex
// decoder) on arbitrary text, with the size query first as callers do, and round trips through
// the encoders on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/ErrorCodes.h"
#include "crypto/CertificateUtility.h"
#include "crypto/OrbCryptoUtility.h"
#include "fuzz/FuzzSupport.h"

namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Pairs of hexadecimal digits at the start of `text`: what a hex decoder must give.
std::size_t LeadingHexPairs(const std::string& text) {
  std::size_t pairs = 0;
  while (2 * pairs + 1 < text.size() + 0 && IsHexDigit(text[2 * pairs]) && IsHexDigit(text[2 * pairs + 1])) ++pairs;
  return pairs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const OrbCryptoUtility crypto;
  // Exactly the input's bytes on the heap, so a read past the end is seen.
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<char> exact(data, data + size);

  // Hexadecimal text.
  if (size <= 1u << 20) {
    std::vector<unsigned char> bytes(size / 2 + 1);
    const int count = crypto.HexDecode(exact.data(), static_cast<int>(size), bytes.data());
    KX_FUZZ_CHECK(count >= 0 && static_cast<std::size_t>(count) == LeadingHexPairs(text));
    const std::uint64_t count2 = CertificateUtility::HexStringToBytes(exact.data(), size, bytes.data());
    KX_FUZZ_CHECK(count2 == static_cast<std::uint64_t>(count));
  }

  // Base64 text (the decoder wants a terminating zero byte after `length` characters).
  {
    std::vector<char> zeroEnded(data, data + size);
    zeroEnded.push_back('\0');
    std::uint64_t needed = 0;
    const kx::ResultCode query = crypto.Base64Decode(zeroEnded.data(), size, nullptr, &needed);
    if (query == kx::kCryptoOutputTooSmall || query == kx::kOk) {
      std::vector<unsigned char> out(static_cast<std::size_t>(needed));
      std::uint64_t length = needed;
      if (crypto.Base64Decode(zeroEnded.data(), size, out.data(), &length) == kx::kOk) KX_FUZZ_CHECK(length <= needed);
    }
  }

  // Round trips: encoded bytes decode to themselves.
  if (size > 0 && size <= 1u << 16) {
    std::uint64_t encodedLength = 0;
    crypto.Base64Encode(data, size, nullptr, &encodedLength);
    std::vector<char> encoded(static_cast<std::size_t>(encodedLength) + 1);
    std::uint64_t length = encodedLength;
    KX_FUZZ_CHECK(crypto.Base64Encode(data, size, encoded.data(), &length) == kx::kOk);
    std::uint64_t decodedLength = 0;
    crypto.Base64Decode(encoded.data(), length, nullptr, &decodedLength);
    std::vector<unsigned char> decoded(static_cast<std::size_t>(decodedLength) + 1);
    KX_FUZZ_CHECK(crypto.Base64Decode(encoded.data(), length, decoded.data(), &decodedLength) == kx::kOk);
    KX_FUZZ_CHECK(decodedLength == size && std::memcmp(decoded.data(), data, size) == 0);

    std::vector<char> hex(2 * size + 1);
    KX_FUZZ_CHECK(crypto.HexEncode(data, static_cast<int>(size), hex.data()) == static_cast<int>(size));
    std::vector<unsigned char> back(size);
    KX_FUZZ_CHECK(crypto.HexDecode(hex.data(), static_cast<int>(2 * size), back.data()) == static_cast<int>(size));
    KX_FUZZ_CHECK(std::memcmp(back.data(), data, size) == 0);
  }
  return 0;
}
