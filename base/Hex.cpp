#include "base/Hex.h"

namespace kx {

std::size_t HexEncode(const unsigned char* bytes, std::size_t count, char* text) noexcept {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < count; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  text[2 * count] = '\0';
  return count;
}

std::string HexText(const unsigned char* bytes, std::size_t count) {
  std::string text(2 * count + 1, '\0');
  HexEncode(bytes, count, text.data());
  text.resize(2 * count);
  return text;
}

int HexDigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::size_t HexDecode(const char* text, std::size_t length, unsigned char* bytes) noexcept {
  std::size_t count = 0;
  while (2 * count + 1 < length) {
    const int high = HexDigitValue(text[2 * count]);
    const int low = HexDigitValue(text[2 * count + 1]);
    if (high < 0 || low < 0) break;
    bytes[count++] = static_cast<unsigned char>(high * 16 + low);
  }
  return count;
}

}  // namespace kx
