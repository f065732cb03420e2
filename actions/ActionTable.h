#pragma once
#include <span>

#include "service/ActionTable.h"

namespace kx {

// Every action a page may send, with its handler. A row without a handler answers 501.
std::span<const ActionEntry> DefaultActionTable();

}  // namespace kx
