#include "actions/Parameters.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace kx {
namespace {

const nlohmann::json* MemberOf(const nlohmann::json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  const auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool HasMember(const nlohmann::json& params, std::string_view key) { return MemberOf(params, key) != nullptr; }

Field ReadText(const nlohmann::json& params, std::string_view key, std::string& out) {
  const nlohmann::json* value = MemberOf(params, key);
  if (value == nullptr) return Field::Absent;
  if (!value->is_string()) return Field::WrongType;
  out = value->get_ref<const std::string&>();
  return Field::Present;
}

bool TextIsTrue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  if (i == text.size()) return false;
  const char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

Field ReadFlag(const nlohmann::json& params, std::string_view key, bool& out) {
  out = false;
  const nlohmann::json* value = MemberOf(params, key);
  if (value == nullptr) return Field::Absent;
  if (value->is_boolean()) {
    out = value->get<bool>();
  } else if (value->is_number_unsigned()) {
    out = value->get<std::uint64_t>() != 0;
  } else if (value->is_number_integer()) {
    out = value->get<std::int64_t>() != 0;
  } else if (value->is_number_float()) {
    out = value->get<double>() != 0.0;
  } else if (value->is_string()) {
    out = TextIsTrue(value->get_ref<const std::string&>());
  } else {
    return Field::WrongType;
  }
  return Field::Present;
}

Field ReadInteger(const nlohmann::json& params, std::string_view key, std::int64_t& out) {
  const nlohmann::json* value = MemberOf(params, key);
  if (value == nullptr) return Field::Absent;
  // Checked first: an unsigned number is an integer too for the JSON library.
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Field::WrongType;
    out = static_cast<std::int64_t>(number);
    return Field::Present;
  }
  if (value->is_number_integer()) {
    out = value->get<std::int64_t>();
    return Field::Present;
  }
  if (value->is_number_float()) {
    const double number = value->get<double>();
    // 2^63 is the first double above the range.
    if (!std::isfinite(number) || std::trunc(number) != number || number < -9223372036854775808.0 ||
        number >= 9223372036854775808.0) {
      return Field::WrongType;
    }
    out = static_cast<std::int64_t>(number);
    return Field::Present;
  }
  if (!value->is_string()) return Field::WrongType;
  std::string_view text = Trimmed(value->get_ref<const std::string&>());
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return Field::WrongType;
  std::int64_t number = 0;
  const auto [next, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || next != text.data() + text.size()) return Field::WrongType;
  out = number;
  return Field::Present;
}

Field ReadSecret(const nlohmann::json& params, std::string_view key, Secret& out) {
  const nlohmann::json* value = MemberOf(params, key);
  if (value == nullptr) return Field::Absent;
  if (!value->is_string()) return Field::WrongType;
  out.assign(value->get_ref<const std::string&>());
  return Field::Present;
}

}  // namespace kx
