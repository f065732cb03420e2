#pragma once
// The PKCS#11 modules the system has registered with p11-kit (Debian: /usr/share/p11-kit/modules,
// /etc/pkcs11/modules for the administrator, ~/.config/pkcs11/modules for a user other than root).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

struct RegisteredModule {
  std::string name;  // the registry's name: its configuration file's name without ".module"
  std::string path;  // the module's file as the registry resolves it
};

// Every module registered and enabled for this program, in the registry's order. p11-kit opens
// each module's file to list it but initialises none: no module's C_Initialize runs here. A
// module that cannot be opened is left out (p11-kit says why on standard error); `problem` (may be
// null) gets the registry's own failure, if it could not be read at all.
std::vector<RegisteredModule> RegisteredModules(std::string* problem = nullptr);

// The file of the registered module of that name (compared without regard to letter case), if any.
std::optional<std::string> RegisteredModulePath(std::string_view name);

}  // namespace kx
