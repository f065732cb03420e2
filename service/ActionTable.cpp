#include "service/ActionTable.h"

#include "base/Text.h"

namespace kx {

const ActionEntry* FindAction(std::span<const ActionEntry> table, std::string_view name) {
  for (const auto& entry : table) {
    if (EqualsIgnoringCase(entry.name, name)) return &entry;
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
