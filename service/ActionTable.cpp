#include "service/ActionTable.h"

#include <algorithm>
#include <cctype>

namespace kx {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace

const ActionEntry* FindAction(std::span<const ActionEntry> table, std::string_view name) {
  for (const auto& entry : table) {
    if (EqualsIgnoreCase(entry.name, name)) return &entry;
  }
  return nullptr;
}

bool ActionRequiresData(const ActionEntry& entry) {
  return entry.data == DataRule::Required || entry.data == DataRule::SignOptions;
}

bool ActionRequiresData(std::span<const ActionEntry> table, std::string_view name) {
  const auto* entry = FindAction(table, name);
  return entry != nullptr && ActionRequiresData(*entry);
}

}  // namespace kx
