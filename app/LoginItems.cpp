#include "app/LoginItems.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/BoundedFile.h"
#include "base/PrivateFiles.h"
#include "base/ServiceLog.h"
#include "base/UniqueFd.h"
#include "kx_version.h"

namespace kx {

std::filesystem::path AutostartEntryPath() {
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    config = std::filesystem::path(home) / ".config";
  } else {
    return {};
  }
  return config / "autostart" / "KestoXHRService.desktop";
}

std::filesystem::path ApplicationPath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

std::string DesktopExecValue(const std::filesystem::path& program) {
  const std::string text = program.string();
  const std::string reserved = " \t\n\"'\\><~|&;$*?#()`=%";
  if (text.find_first_of(reserved) == std::string::npos) return text;
  // Quoted argument: ", `, $ and \ are escaped with a backslash; the desktop-entry string rules
  // then double every backslash once more.
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    quoted += c;
  }
  return quoted + "\"";
}

std::string ProgramOfDesktopExec(const std::string& exec) {
  std::string out;
  std::size_t i = 0;
  if (exec.empty()) return out;
  if (exec[0] != '"') {
    const std::size_t end = exec.find(' ');
    out = exec.substr(0, end);
    std::string unescaped;
    for (std::size_t k = 0; k < out.size(); ++k) {
      if (out[k] == '%' && k + 1 < out.size() && out[k + 1] == '%') ++k;
      unescaped += out[k];
    }
    return unescaped;
  }
  for (i = 1; i < exec.size() && exec[i] != '"'; ++i) {
    if (exec.compare(i, 2, "\\\\") == 0 && i + 2 < exec.size()) {
      i += 2;  // "\\x": an escaped x
    } else if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
      ++i;
    }
    out += exec[i];
  }
  return out;
}

}  // namespace kx

namespace {

std::string ExecOfEntry(const std::filesystem::path& entry) {
  std::string text;
  if (kx::ReadBoundedFile(entry, kx::kUserFileLimit, text) != kx::FileRead::kOk) return {};
  std::istringstream in(text);
  std::string line;
  bool inDesktopEntry = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') inDesktopEntry = line == "[Desktop Entry]";
    if (inDesktopEntry && line.rfind("Exec=", 0) == 0) return line.substr(5);
  }
  return {};
}

}  // namespace

bool OrbLoginItemsUtility::isAppLaunchAtLogin() {
  const auto entry = kx::AutostartEntryPath();
  if (entry.empty() || !std::filesystem::exists(entry)) return false;
  return kx::ProgramOfDesktopExec(ExecOfEntry(entry)) == kx::ApplicationPath().string();
}

void OrbLoginItemsUtility::EnableAppLaunchAtLogin() {
  if (isAppLaunchAtLogin()) return;
  const auto entry = kx::AutostartEntryPath();
  const auto program = kx::ApplicationPath();
  if (entry.empty() || program.empty()) return;
  std::error_code error;
  // Folders made here (~/.config, its autostart folder) are the user's alone: a program that others
  // could put there would start with the user's session.
  if (std::string folderError; !kx::MakeMissingFolders(entry.parent_path(), folderError)) {
    ServiceLog(LOG_ERR, "Cannot write the autostart entry %s: %s", entry.c_str(), folderError.c_str());
    return;
  }
  std::ostringstream text;
  text << "[Desktop Entry]\n"
       << "Type=Application\n"
       << "Name=" << KX_APPLICATION_NAME << "\n"
       << "Comment=Lets web pages on this computer use a USB token\n"
       << "Exec=" << kx::DesktopExecValue(program) << "\n"
       << "Terminal=false\n"
       << "NoDisplay=true\n"
       << "X-GNOME-Autostart-enabled=true\n";
  const auto temporary = entry.string() + ".new";
  {
    // Mode 0644 whatever the umask: the desktop reads it as any desktop entry; only the user may
    // change it.
    const kx::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    const std::string bytes = text.str();
    if (!fd || ::fchmod(fd.get(), 0644) != 0 ||
        ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      ServiceLog(LOG_ERR, "Cannot write the autostart entry %s", entry.c_str());
      return;
    }
  }
  std::filesystem::rename(temporary, entry, error);
  if (error) ServiceLog(LOG_ERR, "Cannot write the autostart entry %s: %s", entry.c_str(), error.message().c_str());
}

void OrbLoginItemsUtility::DisableAppLaunchAtLogin() {
  if (!isAppLaunchAtLogin()) return;
  std::error_code error;
  std::filesystem::remove(kx::AutostartEntryPath(), error);
}
