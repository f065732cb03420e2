#pragma once
// Small text helpers shared by every layer.
#include <string_view>

namespace kx {

// Whether `a` and `b` are the same text when ASCII letter case is ignored (action names, model
// names, host names, the "session" key word).
bool EqualsIgnoringCase(std::string_view a, std::string_view b) noexcept;

}  // namespace kx
