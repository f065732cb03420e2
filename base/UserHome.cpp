#include "base/UserHome.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace kx {

std::filesystem::path UserHomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* account = getpwuid(getuid()); account != nullptr && account->pw_dir != nullptr) {
    return account->pw_dir;
  }
  return {};
}

}  // namespace kx
