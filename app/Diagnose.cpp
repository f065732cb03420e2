#include "app/Diagnose.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <vector>

#include "actions/TokenModels.h"
#include "app/AgentProbe.h"
#include "app/ModuleProbe.h"
#include "app/SingleInstance.h"
#include "base/BoundedFile.h"
#include "base/Free.h"
#include "base/Settings.h"
#include "crypto/OpenSslPtr.h"
#include "crypto/PemFiles.h"
#include "kx_version.h"
#include "service/FirefoxProfiles.h"
#include "service/LocalCertificates.h"
#include "service/NssTrustStore.h"

namespace kx {
namespace {

using json = nlohmann::json;
using NameConstraintsPtr = std::unique_ptr<NAME_CONSTRAINTS, Free<NAME_CONSTRAINTS_free>>;

enum class Status { Ok, Fail, Info };

struct Check {
  std::string name;
  Status status = Status::Ok;
  std::string detail;
  json facts = json::object();
};

const char* StatusWord(Status status) {
  switch (status) {
    case Status::Ok:
      return "ok";
    case Status::Fail:
      return "fail";
    case Status::Info:
      return "info";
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
    checks.push_back({"setting modules." + model,
                      Status::Info,
                      path + " from " + origin,
                      {{"member", "modules." + model}, {"value", path}, {"from", origin}}});
  }
  return loaded;
}

// ---- certificate set --------------------------------------------------------------------------

std::string TimeText(const ASN1_TIME* time) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm);
  return text;
}

// Days from now to `time`, a started day counted whole (negative once past).
int DaysLeft(const ASN1_TIME* time) {
  int days = 0;
  int seconds = 0;
  if (ASN1_TIME_diff(&days, &seconds, nullptr, time) != 1) return -1;
  return seconds > 0 ? days + 1 : days;
}

std::string GeneralNameText(const GENERAL_NAME* name) {
  if (name->type == GEN_DNS) {
    const auto* s = name->d.dNSName;
    return "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  if (name->type == GEN_IPADD) {
    const auto* s = name->d.iPAddress;
    const unsigned char* bytes = ASN1_STRING_get0_data(s);
    const int length = ASN1_STRING_length(s);
    char text[INET6_ADDRSTRLEN] = "?";
    if (length == 8) inet_ntop(AF_INET, bytes, text, sizeof text);    // address + mask
    if (length == 32) inet_ntop(AF_INET6, bytes, text, sizeof text);  // address + mask
    return std::string("IP:") + text;
  }
  return "other";
}

struct CertificateState {
  bool complete = false;   // all four files present
  bool renewable = false;  // missing, unreadable or ending: --fix makes a new set
  std::vector<unsigned char> rootDer;
};

CertificateState CheckCertificates(const AppOptions& options, const DeploymentSettings& settings,
                                   std::vector<Check>& checks) {
  CertificateState state;
  const CertificatePaths files = CertificatePathsIn(options.resources);
  const std::vector<std::string> missing = MissingCertificateFiles(files);
  json fileList = json::array();
  for (const auto* path : {&files.rootDer, &files.rootCer, &files.serverCer, &files.serverKey}) {
    fileList.push_back(path->string());
  }
  if (!missing.empty()) {
    std::string names;
    for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
    checks.push_back({"certificate files",
                      Status::Fail,
                      "missing in " + options.resources.string() + ": " + names,
                      {{"folder", options.resources.string()}, {"files", fileList}, {"missing", missing}}});
    state.renewable = true;
    std::error_code ec;
    if (std::filesystem::exists(files.rootDer, ec)) state.rootDer = ReadWholeFileBytes(files.rootDer);
    return state;
  }
  state.complete = true;
  checks.push_back({"certificate files",
                    Status::Ok,
                    "all four in " + options.resources.string(),
                    {{"folder", options.resources.string()}, {"files", fileList}}});

  // Root: DER and PEM copies agree, validity, name constraints.
  state.rootDer = ReadWholeFileBytes(files.rootDer);
  const unsigned char* cursor = state.rootDer.data();
  X509Ptr root(d2i_X509(nullptr, &cursor, static_cast<long>(state.rootDer.size())));
  X509Ptr rootPem = ReadPemCertificate(files.rootCer);
  Check rootCheck{"root certificate", Status::Ok, {}, {}};
  if (!root || !rootPem) {
    rootCheck.status = Status::Fail;
    rootCheck.detail = std::string(!root ? "KestoRootCA.der" : "KestoRootCA.cer") + " cannot be read";
    state.renewable = true;
  } else {
    const int days = DaysLeft(X509_get0_notAfter(root.get()));
    rootCheck.facts = {{"not_before", TimeText(X509_get0_notBefore(root.get()))},
                       {"not_after", TimeText(X509_get0_notAfter(root.get()))},
                       {"days_left", days}};
    int critical = -1;
    NameConstraintsPtr constraints(
        static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(root.get(), NID_name_constraints, &critical, nullptr)));
    json permitted = json::array();
    if (constraints && constraints->permittedSubtrees != nullptr) {
      for (int i = 0; i < sk_GENERAL_SUBTREE_num(constraints->permittedSubtrees); ++i) {
        permitted.push_back(GeneralNameText(sk_GENERAL_SUBTREE_value(constraints->permittedSubtrees, i)->base));
      }
    }
    rootCheck.facts["name_constraints"] = permitted;
    rootCheck.facts["name_constraints_critical"] = critical == 1;
    rootCheck.detail =
        "valid until " + rootCheck.facts["not_after"].get<std::string>() + " (" + std::to_string(days) + " days left)";
    if (X509_cmp(root.get(), rootPem.get()) != 0) {
      rootCheck.status = Status::Fail;
      rootCheck.detail += "; KestoRootCA.der and KestoRootCA.cer are different certificates";
      state.renewable = true;
    }
    if (days < 0 || X509_cmp_current_time(X509_get0_notBefore(root.get())) > 0) {
      rootCheck.status = Status::Fail;
      rootCheck.detail += "; not valid now";
      state.renewable = true;
    }
    if (permitted.empty()) {
      rootCheck.status = Status::Fail;
      rootCheck.detail += "; carries no name constraints (it could vouch for any site)";
    } else {
      std::string names;
      for (const auto& name : permitted) names += (names.empty() ? "" : ", ") + name.get<std::string>();
      rootCheck.detail += "; name constraints " + names + (critical == 1 ? " (critical)" : " (not critical)");
    }
  }
  checks.push_back(std::move(rootCheck));

  // Server certificate: issued by the root, validity, renewal limit.
  Check serverCheck{"server certificate", Status::Ok, {}, {}};
  X509Ptr server = ReadPemCertificate(files.serverCer);
  if (!server) {
    serverCheck.status = Status::Fail;
    serverCheck.detail = "KestoXHRServer.cer cannot be read";
    state.renewable = true;
  } else {
    const int days = DaysLeft(X509_get0_notAfter(server.get()));
    serverCheck.facts = {{"not_before", TimeText(X509_get0_notBefore(server.get()))},
                         {"not_after", TimeText(X509_get0_notAfter(server.get()))},
                         {"days_left", days},
                         {"renewal_limit_days", kCertificateRenewalDays}};
    serverCheck.detail = "valid until " + serverCheck.facts["not_after"].get<std::string>() + " (" +
                         std::to_string(days) + " days left)";
    if (days < 0) {
      serverCheck.status = Status::Fail;
      serverCheck.detail += "; it has ended";
      state.renewable = true;
    } else if (EndsWithinRenewalLimit(server.get())) {
      serverCheck.status = Status::Fail;
      serverCheck.detail += "; ends within the " + std::to_string(kCertificateRenewalDays) + "-day renewal limit";
      state.renewable = true;
    }
    if (root && X509_verify(server.get(), X509_get0_pubkey(root.get())) != 1) {
      serverCheck.status = Status::Fail;
      serverCheck.detail += "; not issued by KestoRootCA";
      state.renewable = true;
    }
    ERR_clear_error();
  }
  checks.push_back(std::move(serverCheck));

  // Server key: opens with the pass phrase of the settings, matches the certificate.
  Check keyCheck{"server key", Status::Ok, "opens with the key pass phrase and matches the server certificate", {}};
  const ServerKeyVerdict verdict = CheckServerKey(files, settings.keyPassphrase).verdict;
  bool keyOpens = verdict != ServerKeyVerdict::kKeyUnreadable && verdict != ServerKeyVerdict::kKeyNotDecrypted;
  if (verdict == ServerKeyVerdict::kCertificateUnreadable || verdict == ServerKeyVerdict::kCertificateNotPem) {
    // The certificate has its own line above; the key is still tried on its own.
    keyOpens = ReadPemPrivateKey(files.serverKey, settings.keyPassphrase) != nullptr;
    ERR_clear_error();
  }
  if (!keyOpens) {
    keyCheck.status = Status::Fail;
    keyCheck.detail = "KestoXHRServer.key does not open with the key pass phrase of the settings";
    state.renewable = true;
  } else if (verdict == ServerKeyVerdict::kKeyNotOfCertificate) {
    keyCheck.status = Status::Fail;
    keyCheck.detail = "KestoXHRServer.key does not belong to KestoXHRServer.cer";
    state.renewable = true;
  }
  checks.push_back(std::move(keyCheck));
  return state;
}

// ---- trust --------------------------------------------------------------------------------------

struct TrustTarget {
  std::string name;
  std::filesystem::path dir;
  bool shared = false;
};

std::vector<TrustTarget> TrustTargets() {
  std::vector<TrustTarget> targets{{"trust shared NSS database", DefaultNssDatabaseDir(), true}};
  for (const auto& profile : FindFirefoxProfiles()) {
    targets.push_back(
        {"trust Firefox profile " + (profile.name.empty() ? profile.dir.filename().string() : profile.name),
         profile.dir, false});
  }
  return targets;
}

const char* TrustWord(RootTrust state) {
  switch (state) {
    case RootTrust::kTrusted:
      return "trusted";
    case RootTrust::kNotTrusted:
    case RootTrust::kOtherTrust:
      return "not_trusted";
    case RootTrust::kAbsent:
      return "absent";
    case RootTrust::kNoDatabase:
      return "no_database";
    case RootTrust::kUnreadable:
      return "unreadable";
  }
  return "unreadable";
}

std::string TrustDetail(const std::filesystem::path& dir, const RootTrustReading& reading) {
  switch (reading.state) {
    case RootTrust::kTrusted:
      return "trusted (\"" + reading.flags + "\")";
    case RootTrust::kNotTrusted:
      return "the root is in the database but not trusted for servers (trust \"" + reading.flags + "\")";
    case RootTrust::kOtherTrust:
      return "the root carries the user's own trust \"" + reading.flags + "\", not trusted for servers; left as it is";
    case RootTrust::kAbsent:
      return "the root is not in the database";
    case RootTrust::kNoDatabase:
      return "no database (" + (dir / "cert9.db").string() + " missing)";
    case RootTrust::kUnreadable:
      return "cannot open the database: " + reading.error;
  }
  return {};
}

void CheckTrust(const std::vector<unsigned char>& rootDer, std::vector<Check>& checks) {
  for (const auto& target : TrustTargets()) {
    Check check{target.name, Status::Ok, {}, {{"database", target.dir.string()}}};
    if (rootDer.empty()) {
      check.status = Status::Fail;
      check.detail = "no root certificate to look for";
      checks.push_back(std::move(check));
      continue;
    }
    const RootTrustReading result = ReadRootTrust(target.dir, rootDer);
    check.facts["state"] = TrustWord(result.state);
    check.detail = target.dir.string() + ": " + TrustDetail(target.dir, result);
    // A Firefox profile that has never run has no database yet; Firefox makes it at its first run
    // and the agent's next start trusts the root there.
    if (result.state == RootTrust::kNoDatabase && !target.shared) {
      check.status = Status::Info;
    } else if (result.state != RootTrust::kTrusted) {
      check.status = Status::Fail;
    }
    checks.push_back(std::move(check));
  }
}

// Trusts the root as the agent's start-up does, in the shared database and every Firefox profile.
// Returns what was done, one line per database that was changed, could not be changed or is in use.
std::vector<std::string> FixTrust(const std::vector<unsigned char>& rootDer) {
  std::vector<std::string> done;
  const auto tell = [&done](const std::filesystem::path& dir, const RootTrustOutcome& outcome) {
    switch (outcome.step) {
      case RootTrustStep::kTrusted:
        done.push_back("root trusted in " + dir.string());
        break;
      case RootTrustStep::kFailed:
        done.push_back("root could not be trusted in " + dir.string() + " (NSS status " +
                       std::to_string(outcome.status) + ")");
        break;
      case RootTrustStep::kInUse:
        done.push_back("root not trusted in " + dir.string() + ": Firefox uses the profile (" + outcome.why +
                       "); close Firefox and run --fix again");
        break;
      case RootTrustStep::kLeft:
      case RootTrustStep::kNoDatabase:
        break;
    }
  };
  NssTrustStore shared(DefaultNssDatabaseDir());
  tell(shared.databaseDir(), InstallAndTrustRoot(shared, rootDer));
  for (const auto& [profile, outcome] : TrustRootInFirefoxProfiles(rootDer)) tell(profile.dir, outcome);
  return done;
}

// ---- the running agent --------------------------------------------------------------------------

void CheckAgent(const AppOptions& options, std::vector<Check>& checks) {
  const AgentProbe probe = ProbeAgent(options.ports, CertificatePathsIn(options.resources).rootCer);
  Check check{"agent", Status::Fail, {}, {{"running", probe.lockHeld}, {"lock", SingleInstanceLockPath().string()}}};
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

bool CheckModules(const DeploymentSettings& settings, std::vector<Check>& checks) {
  bool anyInstalled = false;
  for (const std::string_view model : kTokenModels) {
    bool fromSettings = false;
    const std::string path = TokenModulePath(settings, model, nullptr, &fromSettings);
    Check check{"module " + std::string(model), Status::Ok, path, {}};
    check.facts = {{"model", model}, {"path", path}, {"from_settings", fromSettings}};
    std::error_code ec;
    const bool exists = std::filesystem::is_regular_file(path, ec);
    check.facts["exists"] = exists;
    if (!exists) {
      check.detail += ": no such file";
      // A built-in path without a file: that model is simply not installed here.
      check.status = fromSettings ? Status::Fail : Status::Info;
      if (!fromSettings) check.detail += " (model not installed)";
      checks.push_back(std::move(check));
      continue;
    }
    anyInstalled = true;
    std::string failure;
    const json report = ProbeModuleInChild(path, failure);
    if (report.is_null()) {
      check.status = Status::Fail;
      check.facts["loads"] = false;
      check.detail += ": " + failure;
      check.facts["problem"] = failure;
      checks.push_back(std::move(check));
      continue;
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
      check.status = Status::Fail;
      check.facts["problem"] = report["problem"];
      check.detail += ": " + report["problem"].get<std::string>();
      checks.push_back(std::move(check));
      continue;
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
    checks.push_back(std::move(check));
  }
  return anyInstalled;
}

// ---- report -------------------------------------------------------------------------------------

void PrintText(std::ostream& out, const std::vector<std::string>& fixed, const std::vector<Check>& checks, bool ok) {
  out << KX_APPLICATION_NAME << " diagnosis\n";
  for (const auto& line : fixed) out << "FIXED " << line << "\n";
  for (const auto& check : checks) {
    const char* word = check.status == Status::Ok ? "OK   " : check.status == Status::Fail ? "FAIL " : "INFO ";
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

}  // namespace kx
