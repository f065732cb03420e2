#include "token/ModuleRegistry.h"

// p11-kit's header brings its own PKCS#11 declarations; this file uses them only as opaque
// pointers and never includes the wrapper's, so the two sets never meet in one translation unit.
#include <p11-kit/p11-kit.h>

#include <cstdlib>
#include <memory>

#include "base/Text.h"

namespace kx {
namespace {

struct FreeText {
  void operator()(char* text) const { std::free(text); }
};
using MallocText = std::unique_ptr<char, FreeText>;

struct ReleaseModules {
  void operator()(CK_FUNCTION_LIST** modules) const { p11_kit_modules_release(modules); }
};
using ModuleList = std::unique_ptr<CK_FUNCTION_LIST*, ReleaseModules>;

}  // namespace

std::vector<RegisteredModule> RegisteredModules(std::string* problem) {
  std::vector<RegisteredModule> found;
  // Unmanaged: the raw function lists, which p11-kit then has no reason to call into.
  const ModuleList modules(p11_kit_modules_load(nullptr, P11_KIT_MODULE_UNMANAGED));
  if (!modules) {
    if (problem != nullptr) {
      const char* message = p11_kit_message();
      *problem = message != nullptr ? message : "the module registry could not be read";
    }
    return found;
  }
  for (CK_FUNCTION_LIST** module = modules.get(); *module != nullptr; ++module) {
    const MallocText name(p11_kit_module_get_name(*module));
    const MallocText file(p11_kit_module_get_filename(*module));
    if (!name || !file) continue;  // loaded by p11-kit for its own reasons, not from the registry
    found.push_back({name.get(), file.get()});
  }
  return found;
}

std::optional<std::string> RegisteredModulePath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (RegisteredModule& module : RegisteredModules()) {
    if (EqualsIgnoringCase(module.name, name)) return std::move(module.path);
  }
  return std::nullopt;
}

}  // namespace kx
