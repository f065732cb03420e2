#pragma once
// Launch at login: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/KestoXHRService.desktop
// (~/.config/autostart/...). The agent counts as registered when the entry exists and starts this
// program's path.
#include <filesystem>
#include <string>

namespace kx {

// The autostart entry's path for this user.
std::filesystem::path AutostartEntryPath();
// The path of the running program (/proc/self/exe).
std::filesystem::path ApplicationPath();
// The Exec value that starts `program` (quoted by the desktop-entry rules when needed), and back.
std::string DesktopExecValue(const std::filesystem::path& program);
std::string ProgramOfDesktopExec(const std::string& exec);

}  // namespace kx

class OrbLoginItemsUtility {
 public:
  // True when the autostart entry starts this program.
  static bool isAppLaunchAtLogin();
  // Writes the entry when isAppLaunchAtLogin is false.
  static void EnableAppLaunchAtLogin();
  // Removes the entry when it starts this program.
  static void DisableAppLaunchAtLogin();
};
