#include "actions/TokenModels.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "actions/Parameters.h"
#include "base/Hex.h"
#include "crypto/OpenSslPtr.h"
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

std::string PinnedModuleDigest(const DeploymentSettings& settings, std::string_view model) {
  for (const auto& [name, digest] : settings.moduleDigests) {
    if (EqualsIgnoringCase(name, model)) return digest;
  }
  return {};
}

std::string FileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EvpMdCtxPtr context(EVP_MD_CTX_new());
  if (!in || context == nullptr || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {};
  std::vector<char> chunk(64 * 1024);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (in.gcount() > 0 && EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(in.gcount())) != 1)
      return {};
  }
  if (!in.eof()) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return {};
  std::string hex = HexText(digest, length);
  std::transform(hex.begin(), hex.end(), hex.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return hex;
}

}  // namespace kx
