#pragma once
// Deployment settings (the file KestoXHRService.json beside the resources) and the resource files.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kx {

inline constexpr const char* kSettingsFileName = "KestoXHRService.json";

struct DeploymentSettings {
  // Pass phrase of the encrypted server key; must match the key file.
  std::string keyPassphrase = "m7kq4vzt";
  // Hosts whose pages may send action requests (compared without regard to letter case).
  std::vector<std::string> allowedRefererHosts = {"127.0.0.1", "localhost"};
  // Token model name -> path of its PKCS#11 module; replaces the built-in path of that model.
  std::map<std::string, std::string> modules;
};

// Reads `dir`/KestoXHRService.json. A missing file gives the defaults; a key absent from the file
// keeps its default. False with `error` set when the file exists but cannot be read or is not
// valid (the defaults are then left in `out`).
bool LoadDeploymentSettings(const std::filesystem::path& dir, DeploymentSettings& out, std::string& error);

// The four certificate files of the endpoint, looked up in the resources folder by name and type.
struct CertificatePaths {
  std::filesystem::path rootDer;    // KestoRootCA.der: the root, added to the user's trust store
  std::filesystem::path rootCer;    // KestoRootCA.cer: the same root (PEM), the TLS CA file
  std::filesystem::path serverCer;  // KestoXHRServer.cer: the server certificate chain (PEM)
  std::filesystem::path serverKey;  // KestoXHRServer.key: the server key (PEM, encrypted)
};

CertificatePaths CertificatePathsIn(const std::filesystem::path& resourcesDir);

}  // namespace kx
