#pragma once
// Reading the parameters of a request, shared by every action file.
//
// Every value comes from a page and is untrusted: each reader tells an absent member from one of
// the wrong JSON type, so that a handler can answer 400 for the second without touching the token.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/Secret.h"
#include "base/Text.h"
#include "token/Cryptoki.h"

namespace kx {

// How a member of the request's data object reads.
enum class Field { Absent, WrongType, Present };

// Whether `params` is an object with a member `key` (of any type).
bool HasMember(const nlohmann::json& params, std::string_view key);

// A text member. `out` is replaced only when the member is present and a string.
Field ReadText(const nlohmann::json& params, std::string_view key, std::string& out);

// A boolean-like member, read as the platform reads a JSON value as a boolean: JSON true or a
// non-zero number is true; a text is true when, after leading white space, a sign and zeros, it
// begins with Y, y, T, t or a digit 1 to 9. Absent is false (`out` set to false). An array, an
// object or null is of the wrong type.
Field ReadFlag(const nlohmann::json& params, std::string_view key, bool& out);

// The boolean reading of a text (see ReadFlag).
bool TextIsTrue(std::string_view text);

// An integer member: a JSON integer (or a number with no fraction), or a text holding a decimal
// integer with optional white space around it and an optional sign. Anything else, or a value
// outside the 64-bit range, is of the wrong type.
Field ReadInteger(const nlohmann::json& params, std::string_view key, std::int64_t& out);

// A text member read into a secret (see ReadText).
Field ReadSecret(const nlohmann::json& params, std::string_view key, Secret& out);

}  // namespace kx
