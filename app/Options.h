#pragma once
// Command-line options of the agent.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kx {

struct AppOptions {
  std::filesystem::path resources;    // folder of the certificate files and KestoXHRService.json
  bool headless = false;              // no dialogs: every dialog ends unconfirmed, alerts go to the log
  std::vector<int> ports;             // ports to try in order (default 35441..35445)
  bool noTrust = false;               // leave the user's trust store alone
  bool diagnose = false;              // --diagnose: check the installation, report, exit 0 or 1
  bool json = false;                  // with --diagnose: the report as JSON
  bool fix = false;                   // with --diagnose: repair the certificate set and the trust
  bool forget = false;                // --forget: undo what the agent set up for this user, and exit
  std::string probeModule;            // hidden: load this PKCS#11 module, print what it says, exit
  std::filesystem::path policiesDir;  // --write-browser-policies DIR: write the browsers' policies, exit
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
