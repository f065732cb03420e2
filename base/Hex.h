#pragma once
// Hexadecimal text of bytes and back: the one implementation behind the crypto utilities'
// hexadecimal calls and every other place that writes or reads such text.
#include <cstddef>
#include <string>
#include <string_view>

namespace kx {

// Writes two upper-case hexadecimal digits per byte of `bytes` into `text`, then a zero byte:
// `text` must have room for 2 * count + 1 characters. Returns count.
std::size_t HexEncode(const unsigned char* bytes, std::size_t count, char* text) noexcept;

// The same as a string (no zero byte).
std::string HexText(const unsigned char* bytes, std::size_t count);

// Writes one byte per pair of hexadecimal digits (either case) of the first `length` characters
// of `text` into `bytes` (room for length / 2 bytes). Stops before a pair that is not hexadecimal
// and before a lone last character, so it never reads past `length`. Returns the bytes written.
std::size_t HexDecode(const char* text, std::size_t length, unsigned char* bytes) noexcept;

// The value of one hexadecimal digit (either case), or -1.
int HexDigitValue(char c) noexcept;

}  // namespace kx
