#include "app/Diagnose.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <vector>

#include "actions/TokenModels.h"
#include "app/AgentProbe.h"
#include "app/BrowserPolicies.h"
#include "app/DiagnoseCertificates.h"
#include "app/DiagnoseFonts.h"
#include "app/DiagnoseReport.h"
#include "app/DiagnoseTrust.h"
#include "app/LaunchLanguage.h"
#include "app/ModuleProbe.h"
#include "app/SingleInstance.h"
#include "base/BoundedFile.h"
#include "base/Settings.h"
#include "kx_version.h"
#include "service/LocalCertificates.h"
#include "token/ModuleRegistry.h"

namespace kx {
namespace {

using json = nlohmann::json;

using diagnose::CertificateState;
using diagnose::Check;
using diagnose::CheckCertificates;
using diagnose::CheckTrust;
using diagnose::FixTrust;
using diagnose::Status;

const char* StatusWord(Status status) {
  switch (status) {
    case Status::Ok:
      return "ok";
    case Status::Fail:
      return "fail";
    case Status::Info:
      return "info";
    case Status::Warn:
      return "warn";
  }
  return "fail";
}

// ---- settings ---------------------------------------------------------------------------------

struct LoadedSettings {
  DeploymentSettings settings;
  SettingsOrigins origins;
};

LoadedSettings ReadSettings(const AppOptions& options, std::vector<Check>& checks) {
  LoadedSettings loaded;
  const auto systemFile = SystemSettingsDir() / kSettingsFileName;
  const auto userFile = options.resources / kSettingsFileName;
  std::string error;
  const bool ok = LoadLayeredSettings(SystemSettingsDir(), options.resources, loaded.settings, &loaded.origins, error);
  Check files{"settings files", ok ? Status::Ok : Status::Fail, {}, {}};
  std::error_code ec;
  const bool systemPresent = std::filesystem::exists(systemFile, ec);
  const bool userPresent = std::filesystem::exists(userFile, ec);
  files.detail = "system " + systemFile.string() + (systemPresent ? "" : " (absent)") + ", user " + userFile.string() +
                 (userPresent ? "" : " (absent)");
  if (!ok) files.detail += "; not used: " + error;
  files.facts = {{"system", systemFile.string()},
                 {"system_present", systemPresent},
                 {"user", userFile.string()},
                 {"user_present", userPresent}};
  if (!ok) files.facts["error"] = error;
  checks.push_back(std::move(files));

  // The pass phrase is a secret: only where it came from is shown.
  checks.push_back({"setting key_passphrase",
                    Status::Info,
                    "(not shown) from " + loaded.origins.keyPassphrase,
                    {{"member", "key_passphrase"}, {"from", loaded.origins.keyPassphrase}}});
  std::string hosts;
  for (const auto& host : loaded.settings.allowedRefererHosts) hosts += (hosts.empty() ? "" : ", ") + host;
  checks.push_back({"setting allowed_referer_hosts",
                    Status::Info,
                    "[" + hosts + "] from " + loaded.origins.allowedRefererHosts,
                    {{"member", "allowed_referer_hosts"},
                     {"value", loaded.settings.allowedRefererHosts},
                     {"from", loaded.origins.allowedRefererHosts}}});
  checks.push_back(
      {"setting max_sign_texts",
       Status::Info,
       std::to_string(loaded.settings.maxSignTexts) + " from " + loaded.origins.maxSignTexts,
       {{"member", "max_sign_texts"}, {"value", loaded.settings.maxSignTexts}, {"from", loaded.origins.maxSignTexts}}});
  for (const auto& [model, path] : loaded.settings.modules) {
    const auto origin = loaded.origins.modules.count(model) ? loaded.origins.modules.at(model) : kBuiltInOrigin;
    const std::string pinned = PinnedModuleDigest(loaded.settings, model);
    if (pinned.empty()) {
      checks.push_back({"setting modules." + model,
                        Status::Info,
                        path + " from " + origin,
                        {{"member", "modules." + model}, {"value", path}, {"from", origin}}});
      continue;
    }
    // A pinned module: the file is the one the settings name by its SHA-256, or LoadLib refuses it.
    const std::string found = FileSha256(path);
    const bool matches = found == pinned;
    checks.push_back({"setting modules." + model,
                      matches ? Status::Ok : Status::Fail,
                      path + " from " + origin +
                          (matches ? ", SHA-256 as pinned"
                                   : ": module file changed (SHA-256 " + (found.empty() ? "unreadable" : found) +
                                         ", pinned " + pinned + "): LoadLib refuses it"),
                      {{"member", "modules." + model},
                       {"value", path},
                       {"from", origin},
                       {"sha256_pinned", pinned},
                       {"sha256_file", found},
                       {"matches", matches}}});
  }
  if (!loaded.settings.locked.empty()) {
    std::string locked;
    for (const auto& member : loaded.settings.locked) locked += (locked.empty() ? "" : ", ") + member;
    checks.push_back({"settings locked",
                      Status::Info,
                      "[" + locked + "] taken from " + systemFile.string() + " alone",
                      {{"locked", loaded.settings.locked}, {"by", systemFile.string()}}});
  }
  for (const auto& ignored : loaded.origins.ignored) {
    checks.push_back({"setting ignored",
                      Status::Warn,
                      ignored + ": locked by " + systemFile.string(),
                      {{"ignored", ignored}, {"locked_by", systemFile.string()}}});
  }
  return loaded;
}

// ---- browser policies ---------------------------------------------------------------------------

// The installed managed policies of each browser: whether each allowed page may reach the agent
// without the Local Network Access prompt. Pages not covered only warn (a person may allow them).
void CheckBrowserPolicies(const DeploymentSettings& settings, std::vector<Check>& checks) {
  const std::vector<PolicyPage> pages = PolicyPagesOf(settings.allowedRefererHosts);
  if (pages.empty()) return;  // only pages of this computer: no browser asks
  const InstalledPolicyPlaces places = PolicyPlaces();
  const auto readJson = [](const std::filesystem::path& file) {
    std::string text;
    if (ReadBoundedFile(file, kUserFileLimit, text, nullptr) != FileRead::kOk) return nlohmann::json();
    return nlohmann::json::parse(text, nullptr, false);
  };
  const auto report = [&checks, &pages](const std::string& browser, const std::vector<std::string>& files,
                                        const std::function<bool(const PolicyPage&)>& covered) {
    std::vector<std::string> missing;
    nlohmann::json facts = {
        {"files", files}, {"covered", nlohmann::json::array()}, {"not_covered", nlohmann::json::array()}};
    for (const PolicyPage& page : pages) {
      const std::string origin = page.scheme + "://" + page.host;
      const bool reached = covered(page);
      facts[reached ? "covered" : "not_covered"].push_back(origin);
      if (!reached) missing.push_back(origin);
    }
    std::string detail;
    if (missing.empty()) {
      detail = "every allowed page reaches the agent without a prompt";
    } else {
      detail = "asks the person for";
      for (const std::string& origin : missing) detail += " " + origin;
      detail += files.empty() ? " (no managed policy installed; see --write-browser-policies)"
                              : " (not in the installed policies)";
    }
    checks.push_back({"browser policy " + browser, missing.empty() ? Status::Ok : Status::Warn, detail, facts});
  };

  std::vector<std::string> chromiumFiles;
  std::vector<std::string> patterns;
  for (const auto& dir : places.chromiumDirs) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.path().extension() != ".json") continue;
      const nlohmann::json doc = readJson(entry.path());
      if (!doc.is_object()) continue;
      chromiumFiles.push_back(entry.path().string());
      for (const char* name : {"LoopbackNetworkAllowedForUrls", "LocalNetworkAccessAllowedForUrls"}) {
        if (!doc.contains(name) || !doc.at(name).is_array()) continue;
        for (const auto& pattern : doc.at(name)) {
          if (pattern.is_string()) patterns.push_back(pattern.get<std::string>());
        }
      }
    }
  }
  report("chromium", chromiumFiles, [&patterns](const PolicyPage& page) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&page](const std::string& pattern) { return ChromiumPatternCovers(pattern, page); });
  });

  std::vector<std::string> firefoxFiles;
  std::vector<std::string> domains;
  for (const auto& file : places.firefoxFiles) {
    const nlohmann::json doc = readJson(file);
    if (!doc.is_object()) continue;
    firefoxFiles.push_back(file.string());
    const nlohmann::json skip = doc.value("/policies/LocalNetworkAccess/SkipDomains"_json_pointer, nlohmann::json());
    if (!skip.is_array()) continue;
    for (const auto& domain : skip) {
      if (domain.is_string()) domains.push_back(domain.get<std::string>());
    }
  }
  report("firefox", firefoxFiles, [&domains](const PolicyPage& page) {
    return std::any_of(domains.begin(), domains.end(),
                       [&page](const std::string& domain) { return FirefoxDomainCovers(domain, page); });
  });
}

// ---- the running agent --------------------------------------------------------------------------

void CheckAgent(const AppOptions& options, std::vector<Check>& checks) {
  const AgentProbe probe = ProbeAgent(options.ports, CertificatePathsIn(options.resources).rootCer);
  Check check{"agent", Status::Fail, {}, {{"running", probe.lockHeld}, {"lock", SingleInstanceLockPath().string()}}};
  if (probe.port && probe.certificateExpired) {
    // Running, but no page reaches it over HTTPS: not the same as no agent at all.
    check.detail =
        "running on port " + std::to_string(*probe.port) +
        ", but its server certificate has expired: pages cannot reach it over HTTPS (GetAPIVersion: " + probe.version +
        ")";
    check.facts["running"] = true;
    check.facts["port"] = *probe.port;
    check.facts["certificate_expired"] = true;
    checks.push_back(std::move(check));
    return;
  }
  if (probe.port) {
    check.status = Status::Ok;
    check.detail = "running on port " + std::to_string(*probe.port) +
                   " (GetAPIVersion over TLS, verified with the root: " + probe.version + ")";
    check.facts["running"] = true;
    check.facts["port"] = *probe.port;
    check.facts["api_version"] = probe.version;
    checks.push_back(std::move(check));
    return;
  }
  check.facts["ports_tried"] = probe.portsTried;
  if (probe.lockHeld) {
    check.detail = "an agent runs for this user but none answered on ports " + probe.portsTried;
  } else {
    check.detail = "no agent is running for this user (nothing answered on ports " + probe.portsTried + ")";
  }
  for (const auto& problem : probe.problems) check.detail += "; " + problem;
  if (!probe.problems.empty()) check.facts["problems"] = probe.problems;
  checks.push_back(std::move(check));
}

// ---- token modules ------------------------------------------------------------------------------

// Loads the module at `check`'s path in a child process and fills the check with what it found:
// the library, and each slot with a token. A module that fails there fails the check when
// `failureFails`, else it is reported as information.
Check ProbeModule(Check check, const std::string& path, bool failureFails) {
  std::string failure;
  const json report = ProbeModuleInChild(path, failure);
  const Status failed = failureFails ? Status::Fail : Status::Info;
  if (report.is_null()) {
    check.status = failed;
    check.facts["loads"] = false;
    check.detail += ": " + failure;
    check.facts["problem"] = failure;
    return check;
  }
  // Only the members ReportProblem checked are taken over.
  check.facts["loads"] = report["loads"];
  for (const char* key : {"manufacturer", "library_description", "library_version", "cryptoki_version"}) {
    if (report.contains(key)) check.facts[key] = report[key];
  }
  if (report.contains("slots")) {
    json slots = json::array();
    for (const auto& slot : report["slots"]) {
      json entry = {{"slot", slot["slot"]}};
      for (const char* key : {"label", "model", "error"}) {
        if (slot.contains(key)) entry[key] = slot[key];
      }
      slots.push_back(std::move(entry));
    }
    check.facts["slots"] = std::move(slots);
  }
  if (report.contains("problem")) {
    check.status = failed;
    check.facts["problem"] = report["problem"];
    check.detail += ": " + report["problem"].get<std::string>();
    return check;
  }
  check.detail +=
      ": loads; " + report.value("manufacturer", "") + " library " + report.value("library_version", "") + "; ";
  const auto& slots = report["slots"];
  if (slots.empty()) {
    check.detail += "no slot with a token";
  } else {
    check.detail += std::to_string(slots.size()) + (slots.size() == 1 ? " slot" : " slots") + " with a token:";
    for (const auto& slot : slots) {
      check.detail += " [" + std::to_string(slot.value("slot", 0ul)) + "] \"" + slot.value("label", "") + "\"";
    }
  }
  return check;
}

// The file of a module: fails the check when `missingFails`, else reports it as not installed.
bool ModuleFileExists(Check& check, const std::string& path, bool missingFails) {
  std::error_code ec;
  const bool exists = std::filesystem::is_regular_file(path, ec);
  check.facts["exists"] = exists;
  if (!exists) {
    check.detail += ": no such file";
    check.status = missingFails ? Status::Fail : Status::Info;
    if (!missingFails) check.detail += " (model not installed)";
  }
  return exists;
}

bool CheckModules(const DeploymentSettings& settings, std::vector<Check>& checks) {
  bool anyInstalled = false;
  for (const std::string_view model : kTokenModels) {
    bool fromSettings = false;
    const std::string path = TokenModulePath(settings, model, nullptr, &fromSettings);
    Check check{"module " + std::string(model), Status::Ok, path, {}};
    check.facts = {{"model", model}, {"path", path}, {"from_settings", fromSettings}};
    // A built-in path without a file: that model is simply not installed here.
    if (!ModuleFileExists(check, path, fromSettings)) {
      checks.push_back(std::move(check));
      continue;
    }
    anyInstalled = true;
    checks.push_back(ProbeModule(std::move(check), path, true));
  }
  // The modules the system has registered, which a page may name as the model. One that does not
  // work is information, not a failure, unless the settings name its file: the deployment may not
  // use it at all.
  std::string problem;
  const std::vector<RegisteredModule> registered = RegisteredModules(&problem);
  Check registry{"module registry", Status::Info, {}, {}};
  json names = json::array();
  for (const RegisteredModule& module : registered) names.push_back(module.name);
  registry.facts = {{"modules", names}};
  if (!problem.empty()) {
    registry.detail = "not readable: " + problem;
    registry.facts["problem"] = problem;
  } else if (registered.empty()) {
    registry.detail = "no module registered with p11-kit";
  } else {
    registry.detail = std::to_string(registered.size()) + " registered with p11-kit:";
    for (const RegisteredModule& module : registered) registry.detail += " " + module.name;
  }
  checks.push_back(std::move(registry));
  for (const RegisteredModule& module : registered) {
    bool fromSettings = false;
    const std::string path = TokenModulePath(settings, module.name, nullptr, &fromSettings);
    Check check{"registered module " + module.name, Status::Ok, path, {}};
    check.facts = {
        {"model", module.name}, {"path", path}, {"registered_path", module.path}, {"from_settings", fromSettings}};
    if (!ModuleFileExists(check, path, fromSettings)) {
      checks.push_back(std::move(check));
      continue;
    }
    anyInstalled = true;
    checks.push_back(ProbeModule(std::move(check), path, fromSettings));
  }
  return anyInstalled;
}

// ---- report -------------------------------------------------------------------------------------

void PrintText(std::ostream& out, const std::vector<std::string>& fixed, const std::vector<Check>& checks, bool ok) {
  out << KX_APPLICATION_NAME << " diagnosis\n";
  for (const auto& line : fixed) out << "FIXED " << line << "\n";
  for (const auto& check : checks) {
    const char* word = check.status == Status::Ok     ? "OK   "
                       : check.status == Status::Fail ? "FAIL "
                       : check.status == Status::Warn ? "WARN "
                                                      : "INFO ";
    out << word << " " << check.name << ": " << check.detail << "\n";
  }
  out << (ok ? "All checks passed." : "Some checks failed.") << "\n";
}

void PrintJson(std::ostream& out, const std::vector<std::string>& fixed, const std::vector<Check>& checks, bool ok) {
  json report = {{"application", KX_APPLICATION_NAME}, {"version", KX_VERSION}, {"ok", ok}, {"fixed", fixed}};
  json list = json::array();
  for (const auto& check : checks) {
    list.push_back(
        {{"name", check.name}, {"status", StatusWord(check.status)}, {"detail", check.detail}, {"facts", check.facts}});
  }
  report["checks"] = std::move(list);
  out << report.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
}

}  // namespace

int RunDiagnosis(const AppOptions& options, std::ostream& out) {
  std::vector<std::string> fixed;
  if (options.fix) {
    std::vector<Check> before;
    const LoadedSettings loaded = ReadSettings(options, before);
    const CertificateState state = CheckCertificates(options, loaded.settings, before);
    if (state.renewable) {
      std::string error;
      if (EnsureLocalCertificates(options.resources, loaded.settings.keyPassphrase, error)) {
        fixed.push_back("certificate set checked and renewed where needed in " + options.resources.string() +
                        " (a running agent uses it from its next start)");
      } else {
        fixed.push_back("the certificate set could not be made: " + error);
      }
    }
    const std::vector<unsigned char> der = ReadWholeFileBytes(CertificatePathsIn(options.resources).rootDer);
    if (!der.empty()) {
      for (auto& line : FixTrust(der)) fixed.push_back(std::move(line));
    }
  }

  std::vector<Check> checks;
  checks.push_back(
      {"version", Status::Ok, std::string(KX_APPLICATION_NAME) + " " + KX_VERSION, {{"version", KX_VERSION}}});
  CheckAgent(options, checks);
  const LoadedSettings loaded = ReadSettings(options, checks);
  const CertificateState state = CheckCertificates(options, loaded.settings, checks);
  CheckTrust(state.rootDer, checks);
  CheckBrowserPolicies(loaded.settings, checks);
  diagnose::CheckFonts(LaunchLanguageName(), checks);
  if (!CheckModules(loaded.settings, checks)) {
    checks.push_back({"modules", Status::Fail, "no token module is installed for any model", {}});
  }

  bool ok = true;
  for (const auto& check : checks) ok = ok && check.status != Status::Fail;
  if (options.json) {
    PrintJson(out, fixed, checks, ok);
  } else {
    PrintText(out, fixed, checks, ok);
  }
  return ok ? 0 : 1;
}

int RunWriteBrowserPolicies(const AppOptions& options, std::ostream& out) {
  DeploymentSettings settings;
  std::string error;
  if (!LoadLayeredSettings(SystemSettingsDir(), options.resources, settings, nullptr, error)) {
    out << "Some settings were left out: " << error << "\n";
  }
  std::vector<std::filesystem::path> written;
  if (!WriteBrowserPolicies(options.policiesDir, settings.allowedRefererHosts, written, error)) {
    out << "Cannot write the policies: " << error << "\n";
    return 1;
  }
  const std::vector<PolicyPage> pages = PolicyPagesOf(settings.allowedRefererHosts);
  out << "Policies for " << pages.size() << " allowed page origin(s):";
  for (const PolicyPage& page : pages) out << " " << page.scheme << "://" << page.host;
  out << "\n";
  out << written[0].string()
      << "\n  Chromium: copy to /etc/chromium/policies/managed/; Google Chrome: /etc/opt/chrome/policies/managed/\n";
  out << written[1].string()
      << "\n  Firefox: /etc/firefox/policies/policies.json (merge with a policies.json already there), or the\n"
         "  distribution folder of its installation\n";
  return 0;
}

}  // namespace kx
