#pragma once
// Small text helpers shared by every layer.
#include <cstddef>
#include <string_view>

namespace kx {

// Whether `a` and `b` are the same text when ASCII letter case is ignored (action names, model
// names, host names, the "session" key word).
bool EqualsIgnoringCase(std::string_view a, std::string_view b) noexcept;

// Decodes one UTF-8 sequence at `at` into `out`; returns its length (0 when the bytes there are
// not a valid sequence: overlong forms, surrogates and values above U+10FFFF are refused).
std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& out) noexcept;
// Whether the whole text is valid UTF-8 (by DecodeUtf8).
bool IsValidUtf8(std::string_view text) noexcept;

// A text's bytes as the token and the cryptography take them (labels, names, PINs).
const unsigned char* AsBytes(std::string_view text) noexcept;

}  // namespace kx
