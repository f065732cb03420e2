#include "app/DiagnoseTrust.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "service/FirefoxProfiles.h"
#include "service/NssTrustStore.h"
#include "service/TrustStore.h"

namespace kx::diagnose {
namespace {

using json = nlohmann::json;

struct TrustTarget {
  std::string name;
  std::filesystem::path dir;
  bool shared = false;
  bool present = true;  // false: a browser's folder that is not there (that browser is not installed)
};

// "Firefox ", "Firefox snap " or "Firefox Flatpak ": how a row names the installation.
std::string FirefoxOf(FirefoxInstall install) {
  const std::string name = FirefoxInstallName(install);
  return name.empty() ? "Firefox " : "Firefox " + name + " ";
}

std::vector<TrustTarget> TrustTargets() {
  std::vector<TrustTarget> targets{{"trust shared NSS database", DefaultNssDatabaseDir(), true}};
  for (const auto& [browser, dir] : SandboxedChromiumDatabases()) {
    std::error_code ec;
    targets.push_back({"trust " + browser + " NSS database", dir, false, std::filesystem::is_directory(dir, ec)});
  }
  for (const auto& profile : FindFirefoxProfiles()) {
    targets.push_back({"trust " + FirefoxOf(profile.install) + "profile " +
                           (profile.name.empty() ? profile.dir.filename().string() : profile.name),
                       profile.dir, false});
  }
  return targets;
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

}  // namespace

void CheckTrust(const std::vector<unsigned char>& rootDer, std::vector<Check>& checks) {
  // Where Firefox profiles were looked for, found or not.
  for (const auto& [dir, install] : FirefoxProfileRoots()) {
    std::error_code ec;
    const bool found = std::filesystem::is_regular_file(dir / "profiles.ini", ec);
    Check check{FirefoxOf(install) + "profiles in " + dir.string(),
                Status::Info,
                found ? "profiles.ini read" : "no profiles.ini here",
                {{"folder", dir.string()}, {"profiles_ini", found}}};
    checks.push_back(std::move(check));
  }
  for (const auto& target : TrustTargets()) {
    Check check{target.name, Status::Ok, {}, {{"database", target.dir.string()}}};
    if (!target.present) {
      check.status = Status::Info;
      check.facts["state"] = "no_folder";
      check.detail = target.dir.string() + ": not there (that browser is not installed for this user)";
      checks.push_back(std::move(check));
      continue;
    }
    if (rootDer.empty()) {
      check.status = Status::Fail;
      check.detail = "no root certificate to look for";
      checks.push_back(std::move(check));
      continue;
    }
    const RootTrustReading result = ReadRootTrust(target.dir, rootDer);
    check.facts["state"] = RootTrustName(result.state);
    check.detail = target.dir.string() + ": " + TrustDetail(target.dir, result);
    // A Firefox profile (or a sandboxed Chromium) that has never run has no database yet; the
    // browser makes it at its first run and the agent's next start trusts the root there.
    if (result.state == RootTrust::kNoDatabase && !target.shared) {
      check.status = Status::Info;
    } else if (result.state != RootTrust::kTrusted) {
      check.status = Status::Fail;
    }
    checks.push_back(std::move(check));
  }
}

// Trusts the root as the agent's start-up does, in the shared database, the sandboxed Chromium
// databases and every Firefox profile.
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
  for (const auto& [database, outcome] : TrustRootInSandboxedChromiumDatabases(rootDer)) tell(database.dir, outcome);
  for (const auto& [profile, outcome] : TrustRootInFirefoxProfiles(rootDer)) tell(profile.dir, outcome);
  return done;
}

}  // namespace kx::diagnose
