#include "service/FirefoxProfiles.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>

namespace kx {
namespace {

namespace fs = std::filesystem;

fs::path HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return {};
}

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
  std::ifstream in(file);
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
    if (key == "Name") sections.back().name = value;
    else if (key == "Path") sections.back().path = value;
    else if (key == "IsRelative") sections.back().isRelative = value != "0";
  }
  return sections;
}

}  // namespace

std::vector<fs::path> FirefoxProfileRoots(const fs::path& home, const fs::path& xdgConfigHome) {
  const fs::path h = home.empty() ? HomeDir() : home;
  fs::path config = xdgConfigHome;
  if (config.empty()) {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/') config = x;
    else config = h / ".config";
  }
  return {config / "mozilla" / "firefox", h / ".mozilla" / "firefox"};
}

std::vector<FirefoxProfile> FindFirefoxProfiles(const fs::path& home, const fs::path& xdgConfigHome) {
  std::vector<FirefoxProfile> profiles;
  std::set<fs::path> seen;
  for (const fs::path& root : FirefoxProfileRoots(home, xdgConfigHome)) {
    std::error_code ec;
    if (!fs::is_regular_file(root / "profiles.ini", ec)) continue;
    for (const Section& section : ReadIni(root / "profiles.ini")) {
      if (section.header.rfind("Profile", 0) != 0 || section.path.empty()) continue;
      fs::path dir = section.isRelative ? root / section.path : fs::path(section.path);
      if (!fs::is_directory(dir, ec)) continue;
      fs::path canonical = fs::canonical(dir, ec);
      if (ec) continue;
      if (!seen.insert(canonical).second) continue;
      profiles.push_back(FirefoxProfile{section.name, canonical, fs::is_regular_file(canonical / "cert9.db", ec)});
    }
  }
  return profiles;
}

}  // namespace kx
