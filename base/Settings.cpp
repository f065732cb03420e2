#include "base/Settings.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/BoundedFile.h"
#include "base/PrivateFiles.h"
#include "base/Text.h"

#ifndef KX_INSTALL_PREFIX
#define KX_INSTALL_PREFIX "/usr/local"
#endif

namespace kx {

namespace {

bool SameModelName(std::string_view a, std::string_view b) { return EqualsIgnoringCase(a, b); }

}  // namespace

std::filesystem::path SystemSettingsDir() {
  if (const char* dir = std::getenv("KESTO_SYSTEM_SETTINGS_DIR"); dir != nullptr && *dir != '\0') return dir;
  return "/etc/KestoXHRService";
}

bool ApplySettingsFile(const std::filesystem::path& path, DeploymentSettings& out, SettingsOrigins* origins,
                       std::string& error, SettingsLayer layer) {
  // The file names the module the agent loads: one that another user may have written is not read.
  if (const std::string untrusted = UntrustedFileReason(path); !untrusted.empty()) {
    error = path.string() + " is not read: " + untrusted;
    return false;
  }
  std::string text;
  std::string readError;
  switch (ReadBoundedFile(path, kUserFileLimit, text, &readError)) {
    case FileRead::kOk:
      break;
    case FileRead::kMissing:
      return true;
    case FileRead::kUnreadable:
    case FileRead::kTooLarge:
      error = readError;
      return false;
  }
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    error = path.string() + " is not a JSON object";
    return false;
  }
  const std::string where = " in " + path.string();
  DeploymentSettings parsed = out;
  SettingsOrigins parsedOrigins = origins != nullptr ? *origins : SettingsOrigins{};
  // A member the system file locked: this user file's value of it is not taken.
  const auto lockedHere = [&](const char* member) {
    if (layer != SettingsLayer::User || !out.locked.contains(member) || !doc.contains(member)) return false;
    parsedOrigins.ignored.push_back(std::string(member) + where);
    return true;
  };
  if (auto it = doc.find("locked"); it != doc.end()) {
    if (!it->is_array()) {
      error = "locked must be an array of member names" + where;
      return false;
    }
    std::set<std::string> locked;
    for (const auto& member : *it) {
      if (!member.is_string() || std::none_of(std::begin(kSettingsMembers), std::end(kSettingsMembers),
                                              [&](const char* known) { return member.get<std::string>() == known; })) {
        error = "locked must name members of the settings (" + member.dump() + ")" + where;
        return false;
      }
      locked.insert(member.get<std::string>());
    }
    if (layer == SettingsLayer::System) {
      parsed.locked = std::move(locked);
    } else {
      parsedOrigins.ignored.push_back("locked" + where);  // only the system file locks
    }
  }
  if (lockedHere("key_passphrase")) {
  } else if (auto it = doc.find("key_passphrase"); it != doc.end()) {
    if (!it->is_string()) {
      error = "key_passphrase must be a string" + where;
      return false;
    }
    parsed.keyPassphrase = it->get<std::string>();
    parsedOrigins.keyPassphrase = path.string();
  }
  if (lockedHere("allowed_referer_hosts")) {
  } else if (auto it = doc.find("allowed_referer_hosts"); it != doc.end()) {
    if (!it->is_array()) {
      error = "allowed_referer_hosts must be an array of strings" + where;
      return false;
    }
    parsed.allowedRefererHosts.clear();
    for (const auto& host : *it) {
      if (!host.is_string()) {
        error = "allowed_referer_hosts must be an array of strings" + where;
        return false;
      }
      parsed.allowedRefererHosts.push_back(host.get<std::string>());
    }
    parsedOrigins.allowedRefererHosts = path.string();
  }
  if (lockedHere("max_sign_texts")) {
  } else if (auto it = doc.find("max_sign_texts"); it != doc.end()) {
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() == 0) {
      error = "max_sign_texts must be a positive whole number" + where;
      return false;
    }
    parsed.maxSignTexts = static_cast<std::size_t>(it->get<std::uint64_t>());
    parsedOrigins.maxSignTexts = path.string();
  }
  if (lockedHere("modules")) {
  } else if (auto it = doc.find("modules"); it != doc.end()) {
    if (!it->is_object()) {
      error = "modules must map a token model to a module path" + where;
      return false;
    }
    for (const auto& item : it->items()) {
      // A named reference: a structured binding cannot be captured by the lambdas below in every
      // compiler.
      const std::string& model = item.key();
      const auto& entry = item.value();
      std::string modulePath;
      std::string digest;
      if (entry.is_string()) {
        modulePath = entry.get<std::string>();
      } else if (entry.is_object() && entry.contains("path") && entry.at("path").is_string() &&
                 entry.contains("sha256") && entry.at("sha256").is_string() && entry.size() == 2) {
        modulePath = entry.at("path").get<std::string>();
        digest = entry.at("sha256").get<std::string>();
        std::transform(digest.begin(), digest.end(), digest.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos) {
          error = std::string("modules.").append(model).append(".sha256 must be 64 hexadecimal digits").append(where);
          return false;
        }
      } else {
        error = std::string("modules.")
                    .append(model)
                    .append(" must be a path or {\"path\": PATH, \"sha256\": HEX}")
                    .append(where);
        return false;
      }
      // Model names match without regard to letter case: this file's entry replaces the earlier
      // one of the same model, whatever its spelling.
      const auto sameModel = [&](const auto& known) { return SameModelName(known.first, model); };
      std::erase_if(parsed.modules, sameModel);
      std::erase_if(parsed.moduleDigests, sameModel);
      std::erase_if(parsedOrigins.modules, sameModel);
      parsed.modules[model] = modulePath;
      if (!digest.empty()) parsed.moduleDigests[model] = digest;
      parsedOrigins.modules[model] = path.string();
    }
  }
  out = std::move(parsed);
  if (origins != nullptr) *origins = std::move(parsedOrigins);
  return true;
}

bool LoadLayeredSettings(const std::filesystem::path& systemDir, const std::filesystem::path& userDir,
                         DeploymentSettings& out, SettingsOrigins* origins, std::string& error) {
  bool ok = true;
  error.clear();
  for (const auto& [dir, layer] :
       {std::pair{systemDir, SettingsLayer::System}, std::pair{userDir, SettingsLayer::User}}) {
    if (dir.empty()) continue;
    std::string fileError;
    if (!ApplySettingsFile(dir / kSettingsFileName, out, origins, fileError, layer)) {
      if (!error.empty()) error += "; ";
      error += fileError;
      ok = false;
    }
  }
  return ok;
}

bool LoadDeploymentSettings(const std::filesystem::path& dir, DeploymentSettings& out, std::string& error) {
  return LoadLayeredSettings(SystemSettingsDir(), dir, out, nullptr, error);
}

CertificatePaths CertificatePathsIn(const std::filesystem::path& resourcesDir) {
  return {resourcesDir / "KestoRootCA.der", resourcesDir / "KestoRootCA.cer", resourcesDir / "KestoXHRServer.cer",
          resourcesDir / "KestoXHRServer.key"};
}

std::filesystem::path InstallPrefix() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path() && exe.parent_path().filename() == "bin") return exe.parent_path().parent_path();
  return KX_INSTALL_PREFIX;
}

std::filesystem::path TokenModulesDir() { return InstallPrefix() / "lib" / "KestoXHRService"; }

std::filesystem::path SharedDataDir() { return InstallPrefix() / "share" / "KestoXHRService"; }

}  // namespace kx
