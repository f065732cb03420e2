#include "app/Options.h"

#include <cstdlib>
#include <sstream>

#include "service/ServiceThread.h"

namespace kx {

std::filesystem::path DefaultResourcesDir() {
  if (const char* dir = std::getenv("KESTO_RESOURCES"); dir && *dir) return dir;
  std::filesystem::path data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    data = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    data = std::filesystem::path(home) / ".local/share";
  } else {
    data = std::filesystem::temp_directory_path();
  }
  return data / "KestoXHRService" / "resources";
}

namespace {

bool ParsePorts(const std::string& text, std::vector<int>& ports) {
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    char* end = nullptr;
    const long port = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || port < 1 || port > 65535) return false;
    ports.push_back(static_cast<int>(port));
  }
  return !ports.empty();
}

}  // namespace

std::optional<AppOptions> ParseOptions(int argc, char** argv, std::string& error) {
  AppOptions options;
  options.resources = DefaultResourcesDir();
  options.ports.assign(std::begin(kServicePorts), std::end(kServicePorts));
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--diagnose") {
      options.diagnose = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--fix") {
      options.fix = true;
    } else if (arg == "--probe-module") {
      if (!value(options.probeModule)) return std::nullopt;
    } else if (arg == "--forget") {
      options.forget = true;
    } else if (arg == "--write-browser-policies") {
      if (!value(text)) return std::nullopt;
      options.policiesDir = text;
    } else if (arg == "--no-trust") {
      options.noTrust = true;
    } else if (arg == "--resources") {
      if (!value(text)) return std::nullopt;
      options.resources = text;
    } else if (arg == "--ports") {
      if (!value(text)) return std::nullopt;
      options.ports.clear();
      if (!ParsePorts(text, options.ports)) {
        error = "--ports takes a comma-separated list of port numbers";
        return std::nullopt;
      }
    } else {
      error = "unknown option " + arg;
      return std::nullopt;
    }
  }
  if (options.forget && (options.diagnose || !options.policiesDir.empty())) {
    error = "--forget goes alone";
    return std::nullopt;
  }
  if (!options.policiesDir.empty() && options.diagnose) {
    error = "--write-browser-policies goes without --diagnose";
    return std::nullopt;
  }
  if ((options.json || options.fix) && !options.diagnose) {
    error = "--json and --fix go with --diagnose";
    return std::nullopt;
  }
  return options;
}

std::string UsageText() {
  return "Usage: KestoXHRService [options]\n"
         "Serves web pages the token operations of a PKCS#11 token on https://127.0.0.1:35441 (plain\n"
         "HTTP on the same port); the first free port of 35441..35445 is used.\n\n"
         "Options:\n"
         "  --resources DIR  folder of the certificate files (KestoRootCA.der/.cer, KestoXHRServer.cer/.key)\n"
         "                   and the settings file KestoXHRService.json; default $KESTO_RESOURCES or\n"
         "                   ~/.local/share/KestoXHRService/resources. Missing certificates are made there.\n"
         "  --headless       run without dialogs or tray icon (chosen by itself when there is no display)\n"
         "  --ports LIST     comma-separated ports to try in order (default 35441,35442,35443,35444,35445)\n"
         "  --no-trust       do not add the root certificate to the user's trust store\n"
         "  --write-browser-policies DIR\n"
         "                   write Chromium's and Firefox's managed policies that let the allowed\n"
         "                   hosts' pages reach the agent without a prompt, under DIR, and exit\n"
         "  --forget         remove what the agent set up for this user (its root in the trust stores,\n"
         "                   the autostart entry, the certificate set and key, its own settings), and exit\n"
         "  --diagnose       check this installation for this user and print one line per check\n"
         "                   (OK or the reason); exit status 0 when all is well, 1 otherwise.\n"
         "                   Changes nothing, asks for no PIN, works while the agent runs.\n"
         "  --json           with --diagnose: print the report as one JSON object\n"
         "  --fix            with --diagnose: make a new certificate set when it is missing or\n"
         "                   ends within 30 days, and trust the root again; then report\n"
         "  --version        print the version and exit\n"
         "  -h, --help       print this help and exit\n\n"
         "KestoXHRService.json keys: \"key_passphrase\" (pass phrase of KestoXHRServer.key, default\n"
         "\"m7kq4vzt\"), \"allowed_referer_hosts\" (hosts whose pages may send requests), \"modules\"\n"
         "(token model -> PKCS#11 module path). The system-wide file\n"
         "/etc/KestoXHRService/KestoXHRService.json is read first; the user's file overrides it member by\n"
         "member.\n";
}

}  // namespace kx
