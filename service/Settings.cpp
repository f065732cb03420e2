/*
 * Reads optional deployment settings from a JSON file and builds the paths of the certificate
 * files. Values from the file are laid over those the caller already holds, and keys not looked up
 * here are ignored. The two functions share no state, and building the paths does not touch the
 * disk.
 */
#include "service/Settings.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace kx {

bool LoadDeploymentSettings(const std::filesystem::path& dir, DeploymentSettings& out, std::string& error) {
  const auto path = dir / kSettingsFileName;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return true;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path.string();
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, malformed or empty text yields a discarded value, so it ends in the error
  // return below.
  const auto doc = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    error = path.string() + " is not a JSON object";
    return false;
  }
  // Changes go to a copy, so a bad later key leaves `out` untouched.
  DeploymentSettings parsed = out;
  if (auto it = doc.find("key_passphrase"); it != doc.end()) {
    if (!it->is_string()) {
      error = "key_passphrase must be a string";
      return false;
    }
    parsed.keyPassphrase = it->get<std::string>();
  }
  if (auto it = doc.find("allowed_referer_hosts"); it != doc.end()) {
    if (!it->is_array()) {
      error = "allowed_referer_hosts must be an array of strings";
      return false;
    }
    // The file's list replaces the earlier hosts; an empty array leaves none.
    parsed.allowedRefererHosts.clear();
    for (const auto& host : *it) {
      if (!host.is_string()) {
        error = "allowed_referer_hosts must be an array of strings";
        return false;
      }
      parsed.allowedRefererHosts.push_back(host.get<std::string>());
    }
  }
  if (auto it = doc.find("modules"); it != doc.end()) {
    if (!it->is_object()) {
      error = "modules must map a token model to a module path";
      return false;
    }
    for (const auto& [model, modulePath] : it->items()) {
      if (!modulePath.is_string()) {
        error = "modules." + model + " must be a string";
        return false;
      }
      // Modules merge instead: with A and B held, a file naming B and C keeps A, replaces B and
      // adds C.
      parsed.modules[model] = modulePath.get<std::string>();
    }
  }
  out = std::move(parsed);
  return true;
}

CertificatePaths CertificatePathsIn(const std::filesystem::path& resourcesDir) {
  return {resourcesDir / "KestoRootCA.der", resourcesDir / "KestoRootCA.cer",
          resourcesDir / "KestoXHRServer.cer", resourcesDir / "KestoXHRServer.key"};
}

}  // namespace kx
