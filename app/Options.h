#pragma once
// Command-line options of the agent.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kx {

struct AppOptions {
  std::filesystem::path resources;  // folder of the certificate files and KestoXHRService.json
  bool headless = false;            // no dialogs: every dialog ends unconfirmed, alerts go to the log
  std::vector<int> ports;           // ports to try in order (default 35441..35445)
  bool noTrust = false;             // leave the user's trust store alone
  bool help = false;
  bool version = false;
};

// The default resources folder: $KESTO_RESOURCES, else $XDG_DATA_HOME/KestoXHRService/resources
// (~/.local/share/KestoXHRService/resources).
std::filesystem::path DefaultResourcesDir();

// Parses argv; on a bad option returns nullopt with `error` set.
std::optional<AppOptions> ParseOptions(int argc, char** argv, std::string& error);

std::string UsageText();

}  // namespace kx
