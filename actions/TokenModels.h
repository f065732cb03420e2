#pragma once
// The token models LoadLib serves and the PKCS#11 module of each.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/Settings.h"

namespace kx {

// The token models served, by their canonical names.
inline constexpr std::string_view kETokenModel = "eToken";
inline constexpr std::string_view kTwcaModel = "TWCA";
inline constexpr std::string_view kTokenModels[] = {kETokenModel, kTwcaModel};

// The module path of a token model (`model` compared without regard to letter case): the path
// the settings name for that model, else the built-in one (eToken: /usr/lib/libeToken.so when that
// file exists, else TokenModulesDir()/libeToken.so; TWCA: TokenModulesDir()/libTWCAPKCS11.so).
// Any other name is looked up among the modules the system has registered (token/ModuleRegistry.h,
// e.g. "softhsm2", "opensc-pkcs11", "tpm2_pkcs11"): the settings' path for that name if they name
// one, else the registry's. Empty for a name that is neither. `tokenType` (may be null) gets the
// wrapper's token type (a registered module is driven as the eToken family is, the generic one);
// `fromSettings` (may be null) tells whether the settings named the path.
std::string TokenModulePath(const DeploymentSettings& settings, std::string_view model, std::int32_t* tokenType,
                            bool* fromSettings = nullptr);

// The SHA-256 (lower-case hexadecimal) the settings pin for the module of `model` (letter case
// ignored); empty when they pin none.
std::string PinnedModuleDigest(const DeploymentSettings& settings, std::string_view model);

// The SHA-256 of a file's contents as lower-case hexadecimal; empty when it cannot be read.
std::string FileSha256(const std::string& path);

}  // namespace kx
