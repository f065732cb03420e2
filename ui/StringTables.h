#pragma once
// The string tables of the three languages, built into the program from resources/translations.
#include <span>
#include <string_view>
#include <utility>

namespace kx {

// Pairs of language name and the JSON text of its table (key -> text).
std::span<const std::pair<std::string_view, std::string_view>> EmbeddedStringTables();

}  // namespace kx
