#include "service/FirefoxProfiles.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>
#include <system_error>

#include "base/BoundedFile.h"
#include "base/ServiceLog.h"
#include "base/UserHome.h"
#include "service/NssTrustStore.h"
#include "service/TrustStore.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

struct Section {
  std::string header;
  std::string name;
  std::string path;
  bool isRelative = true;  // Firefox's own default when IsRelative= is absent
};

std::vector<Section> ReadIni(const fs::path& file) {
  std::vector<Section> sections;
  std::string text;
  if (ReadBoundedFile(file, kUserFileLimit, text) != FileRead::kOk) return sections;
  // A UTF-8 byte-order mark, as some editors write, opens the file.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      sections.push_back(Section{line.substr(1, line.size() - 2), {}, {}, true});
      continue;
    }
    if (sections.empty()) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, eq));
    const std::string value = Trim(line.substr(eq + 1));
    if (key == "Name")
      sections.back().name = value;
    else if (key == "Path")
      sections.back().path = value;
    else if (key == "IsRelative")
      sections.back().isRelative = value != "0";
  }
  return sections;
}

}  // namespace

const char* FirefoxInstallName(FirefoxInstall install) {
  switch (install) {
    case FirefoxInstall::kSystem:
      return "";
    case FirefoxInstall::kSnap:
      return "snap";
    case FirefoxInstall::kFlatpak:
      return "Flatpak";
  }
  return "";
}

std::vector<FirefoxProfileRoot> FirefoxProfileRoots(const fs::path& home, const fs::path& xdgConfigHome) {
  const fs::path h = home.empty() ? UserHomeDir() : home;
  fs::path config = xdgConfigHome;
  if (config.empty()) {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/')
      config = x;
    else
      config = h / ".config";
  }
  const fs::path flatpak = h / ".var" / "app" / "org.mozilla.firefox";
  return {
      {config / "mozilla" / "firefox", FirefoxInstall::kSystem},
      {h / ".mozilla" / "firefox", FirefoxInstall::kSystem},
      {h / "snap" / "firefox" / "common" / ".mozilla" / "firefox", FirefoxInstall::kSnap},
      {flatpak / ".mozilla" / "firefox", FirefoxInstall::kFlatpak},
      {flatpak / "config" / "mozilla" / "firefox", FirefoxInstall::kFlatpak},
  };
}

std::vector<FirefoxProfile> FindFirefoxProfiles(const fs::path& home, const fs::path& xdgConfigHome) {
  std::vector<FirefoxProfile> profiles;
  std::set<fs::path> seen;
  for (const auto& [root, install] : FirefoxProfileRoots(home, xdgConfigHome)) {
    std::error_code ec;
    if (!fs::is_regular_file(root / "profiles.ini", ec)) continue;
    for (const Section& section : ReadIni(root / "profiles.ini")) {
      if (section.header.rfind("Profile", 0) != 0 || section.path.empty()) continue;
      fs::path dir = section.isRelative ? root / section.path : fs::path(section.path);
      if (!fs::is_directory(dir, ec)) continue;
      fs::path canonical = fs::canonical(dir, ec);
      if (ec) continue;
      if (!seen.insert(canonical).second) continue;
      profiles.push_back(
          FirefoxProfile{section.name, canonical, fs::is_regular_file(canonical / "cert9.db", ec), install});
    }
  }
  return profiles;
}

namespace {

// Whether another process holds a POSIX lock on `file` (which is opened read-only, never made).
bool LockedByAnotherProcess(const fs::path& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct flock query {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  query.l_start = 0;
  query.l_len = 0;  // the whole file
  const bool locked = fcntl(fd, F_GETLK, &query) == 0 && query.l_type != F_UNLCK;
  close(fd);
  return locked;
}

// The process named by a `lock` link ("IP:+PID"), if it is alive.
bool LockLinkIsLive(const fs::path& link, std::string& target) {
  std::error_code ec;
  if (!fs::is_symlink(link, ec)) return false;
  target = fs::read_symlink(link, ec).string();
  if (ec) return false;
  const auto plus = target.rfind(":+");
  if (plus == std::string::npos) return true;  // not Firefox's form: do not guess it is stale
  char* end = nullptr;
  const long pid = std::strtol(target.c_str() + plus + 2, &end, 10);
  if (end == target.c_str() + plus + 2 || *end != '\0' || pid <= 0) return true;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

std::string FirefoxProfileInUse(const fs::path& profileDir) {
  if (LockedByAnotherProcess(profileDir / ".parentlock")) return ".parentlock is locked";
  std::string target;
  if (LockLinkIsLive(profileDir / "lock", target)) return "lock names a running process (" + target + ")";
  return {};
}

RootTrustOutcome TrustRootInFirefoxProfile(const FirefoxProfile& profile, std::span<const unsigned char> der) {
  if (!profile.hasDatabase) {
    ServiceLog(LOG_INFO, "Firefox profile %s: no certificate database yet; left alone", profile.dir.c_str());
    return {RootTrustStep::kNoDatabase, kTrustOk, {}};
  }
  if (std::string why = FirefoxProfileInUse(profile.dir); !why.empty()) {
    ServiceLog(LOG_ERR,
               "Firefox profile %s is in use (%s); its certificate database is left alone. Start the agent "
               "again after closing Firefox to trust the root there.",
               profile.dir.c_str(), why.c_str());
    return {RootTrustStep::kInUse, kTrustOk, std::move(why)};
  }
  ServiceLog(LOG_INFO, "Firefox profile %s: root certificate", profile.dir.c_str());
  NssTrustStore store(profile.dir, NssDatabaseUse::kExistingOnly);
  return InstallAndTrustRoot(store, der);
}

std::vector<FirefoxTrustOutcome> TrustRootInFirefoxProfiles(std::span<const unsigned char> der, const fs::path& home,
                                                            const fs::path& xdgConfigHome) {
  std::vector<FirefoxTrustOutcome> outcomes;
  for (FirefoxProfile& profile : FindFirefoxProfiles(home, xdgConfigHome)) {
    RootTrustOutcome outcome = TrustRootInFirefoxProfile(profile, der);
    outcomes.push_back({std::move(profile), std::move(outcome)});
  }
  return outcomes;
}

}  // namespace kx
