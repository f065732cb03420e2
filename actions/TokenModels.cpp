#include "actions/TokenModels.h"

#include <filesystem>
#include <system_error>

#include "actions/Parameters.h"
#include "token/OrbPKCS11Utility.h"

namespace kx {
namespace {

// Where the SafeNet client installs its module system-wide.
constexpr const char* kETokenSystemModule = "/usr/lib/libeToken.so";
constexpr const char* kETokenModuleName = "libeToken.so";
constexpr const char* kTwcaModuleName = "libTWCAPKCS11.so";

}  // namespace

std::string TokenModulePath(const DeploymentSettings& settings, std::string_view model, std::int32_t* tokenType,
                            bool* fromSettings) {
  if (fromSettings != nullptr) *fromSettings = false;
  std::string builtIn;
  std::string_view canonical;
  if (EqualsIgnoringCase(model, kETokenModel)) {
    canonical = kETokenModel;
    if (tokenType != nullptr) *tokenType = OrbPKCS11Utility::kTokenTypeEToken;
    std::error_code ec;
    builtIn = std::filesystem::exists(kETokenSystemModule, ec) ? std::string(kETokenSystemModule)
                                                               : (TokenModulesDir() / kETokenModuleName).string();
  } else if (EqualsIgnoringCase(model, kTwcaModel)) {
    canonical = kTwcaModel;
    if (tokenType != nullptr) *tokenType = OrbPKCS11Utility::kTokenTypeTWCA;
    builtIn = (TokenModulesDir() / kTwcaModuleName).string();
  } else {
    return {};
  }
  for (const auto& [name, path] : settings.modules) {
    if (EqualsIgnoringCase(name, canonical) && !path.empty()) {
      if (fromSettings != nullptr) *fromSettings = true;
      return path;
    }
  }
  return builtIn;
}

}  // namespace kx
