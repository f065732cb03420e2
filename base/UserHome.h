#pragma once

#include <filesystem>

namespace kx {

// The user's home folder: $HOME when set, else the account's entry; empty when neither is known.
std::filesystem::path UserHomeDir();

}  // namespace kx
