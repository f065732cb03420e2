#pragma once
// Deployment settings and where the agent's installed files are.
//
// Settings come in three layers, each member taken from the last layer that sets it:
//   1. the built-in defaults below;
//   2. the system-wide file /etc/KestoXHRService/KestoXHRService.json (a deployment configures
//      every user of the machine there; $KESTO_SYSTEM_SETTINGS_DIR names another folder, for
//      tests);
//   3. the user's file KestoXHRService.json in the resources folder.
// "key_passphrase", "allowed_referer_hosts" and "max_sign_texts" are replaced as a whole by a
// later layer; "modules" is merged model by model, model names compared without regard to letter
// case (a later file's "etoken" replaces an earlier "eToken"; the later spelling is kept).
// The system file may lock members ("locked": ["allowed_referer_hosts", "modules", ...]): a locked
// member is taken from the system file alone, and the user file's value of it is ignored.
// A "modules" entry is a path, or {"path": FILE, "sha256": HEX}, which pins the module's contents.
#include <cstddef>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

inline constexpr const char* kSettingsFileName = "KestoXHRService.json";
// Origin of a member that no file sets.
inline constexpr const char* kBuiltInOrigin = "built-in";

struct DeploymentSettings {
  // Pass phrase of the encrypted server key; must match the key file.
  std::string keyPassphrase = "m7kq4vzt";
  // Hosts whose pages may send action requests (compared without regard to letter case).
  std::vector<std::string> allowedRefererHosts = {"127.0.0.1", "localhost"};
  // Token model name -> path of its PKCS#11 module; replaces the built-in path of that model. One
  // entry per model, whatever the letter case of its name.
  std::map<std::string, std::string> modules;
  // Most texts one Sign or SignPKCS7 request may carry; more are refused with HTTP 413.
  std::size_t maxSignTexts = 1000;
  // Model name -> SHA-256 (lower-case hexadecimal) the file of its module in `modules` must have.
  std::map<std::string, std::string> moduleDigests;
  // The members the system file locked (taken from it alone).
  std::set<std::string> locked;
};

// The member names a settings file may set (and the system file lock).
inline constexpr const char* kSettingsMembers[] = {"key_passphrase", "allowed_referer_hosts", "modules",
                                                   "max_sign_texts"};

// Where each member in force came from: kBuiltInOrigin or the path of the file that set it.
struct SettingsOrigins {
  std::string keyPassphrase = kBuiltInOrigin;
  std::string allowedRefererHosts = kBuiltInOrigin;
  std::string maxSignTexts = kBuiltInOrigin;
  std::map<std::string, std::string> modules;  // model -> file
  // What a file set but the system file had locked: "allowed_referer_hosts in FILE".
  std::vector<std::string> ignored;
};

// Which layer a settings file is: only the system file may lock members.
enum class SettingsLayer { System, User };

// The folder of the system-wide settings file: $KESTO_SYSTEM_SETTINGS_DIR when set, else
// /etc/KestoXHRService.
std::filesystem::path SystemSettingsDir();

// Applies one settings file over `out` (members it sets replace those of `out`, "modules" model
// by model) and records the file in `origins` (may be null). A missing file changes nothing and
// succeeds. False with `error` set when the file cannot be read, is larger than kUserFileLimit, is
// writable by others than its owner or owned by another user than this one or root (it names the
// module the agent loads), or is not valid: `out` is then left as it was (a file is used whole or
// not at all).
// Members that `out.locked` names are not taken from a User file (noted in `origins->ignored`);
// a System file's "locked" (an array of member names) replaces `out.locked`.
bool ApplySettingsFile(const std::filesystem::path& file, DeploymentSettings& out, SettingsOrigins* origins,
                       std::string& error, SettingsLayer layer = SettingsLayer::User);

// The settings in force for a user whose resources folder is `userDir`: the defaults, then
// `systemDir`/KestoXHRService.json, then `userDir`/KestoXHRService.json. An invalid file is left
// out (the other layers still apply); false with `error` naming every such file.
bool LoadLayeredSettings(const std::filesystem::path& systemDir, const std::filesystem::path& userDir,
                         DeploymentSettings& out, SettingsOrigins* origins, std::string& error);

// LoadLayeredSettings with the system folder SystemSettingsDir().
bool LoadDeploymentSettings(const std::filesystem::path& dir, DeploymentSettings& out, std::string& error);

// The four certificate files of the endpoint, looked up in the resources folder by name and type.
struct CertificatePaths {
  std::filesystem::path rootDer;    // KestoRootCA.der: the root, added to the user's trust store
  std::filesystem::path rootCer;    // KestoRootCA.cer: the same root (PEM), the TLS CA file
  std::filesystem::path serverCer;  // KestoXHRServer.cer: the server certificate chain (PEM)
  std::filesystem::path serverKey;  // KestoXHRServer.key: the server key (PEM, encrypted)
};

CertificatePaths CertificatePathsIn(const std::filesystem::path& resourcesDir);

// ---- installed files ------------------------------------------------------------------------

// The installation prefix of the running program: the parent of the folder of the executable
// when that folder is named "bin" (/usr for /usr/bin/KestoXHRService, or an unpacked copy of the
// package anywhere), else the prefix the program was configured with (a program run from the
// build tree).
std::filesystem::path InstallPrefix();

// <prefix>/lib/KestoXHRService: the agent's own folder of token modules.
std::filesystem::path TokenModulesDir();

// <prefix>/share/KestoXHRService: translations and other shared data.
std::filesystem::path SharedDataDir();

}  // namespace kx
