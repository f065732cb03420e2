#include "actions/TokenModels.h"

#include <filesystem>
#include <system_error>

#include "actions/Parameters.h"
#include "token/ModuleRegistry.h"
#include "token/OrbPKCS11Utility.h"

namespace kx {
namespace {

// Where the SafeNet client installs its module system-wide.
constexpr const char* kETokenSystemModule = "/usr/lib/libeToken.so";
constexpr const char* kETokenModuleName = "libeToken.so";
constexpr const char* kTwcaModuleName = "libTWCAPKCS11.so";

// The path the settings give a model, or empty.
std::string SettingsModulePath(const DeploymentSettings& settings, std::string_view model, bool* fromSettings) {
  for (const auto& [name, path] : settings.modules) {
    if (EqualsIgnoringCase(name, model) && !path.empty()) {
      if (fromSettings != nullptr) *fromSettings = true;
      return path;
    }
  }
  return {};
}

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
    std::optional<std::string> registered = RegisteredModulePath(model);
    if (!registered) return {};
    if (tokenType != nullptr) *tokenType = OrbPKCS11Utility::kTokenTypeEToken;
    std::string configured = SettingsModulePath(settings, model, fromSettings);
    return configured.empty() ? std::move(*registered) : configured;
  }
  std::string configured = SettingsModulePath(settings, canonical, fromSettings);
  return configured.empty() ? builtIn : configured;
}

}  // namespace kx
