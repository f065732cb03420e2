#include "app/Forget.h"

#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "app/LoginItems.h"
#include "app/SingleInstance.h"
#include "base/BoundedFile.h"
#include "base/Settings.h"
#include "service/FirefoxProfiles.h"
#include "service/NssTrustStore.h"
#include "ui/qt/UserSettings.h"

namespace kx {
namespace {

// Removes a file; says so when it was there.
bool RemoveFile(const std::filesystem::path& file, const std::string& what, std::ostream& out) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return true;
  if (!std::filesystem::remove(file, ec) || ec) {
    out << "LEFT     " << what << " " << file.string() << ": " << ec.message() << "\n";
    return false;
  }
  out << "removed  " << what << " " << file.string() << "\n";
  return true;
}

// Removes a folder the agent made when nothing is left in it.
void RemoveIfEmpty(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec) && std::filesystem::is_empty(dir, ec)) std::filesystem::remove(dir, ec);
}

// Removes the root from one NSS database.
bool ForgetRootIn(const std::filesystem::path& database, const std::string& what,
                  const std::vector<unsigned char>& root, std::ostream& out) {
  NssTrustStore store(database, NssDatabaseUse::kExistingOnly);
  const int status = store.RemoveCertificate(root);
  if (status == kTrustOk) {
    out << "removed  the agent's root from " << what << " (" << database.string() << ")\n";
    return true;
  }
  if (status == kTrustNoTrustSettings) return true;  // not there: nothing to undo
  out << "LEFT     the agent's root in " << what << " (" << database.string() << "): NSS error " << status << "\n";
  return false;
}

}  // namespace

int RunForget(const AppOptions& options, std::ostream& out) {
  // A running agent would trust its root again and keep its files open: it is quit first. Held
  // here, the lock also keeps an agent from starting meanwhile.
  SingleInstanceLock instance;
  if (instance.Acquire() == SingleInstanceLock::Result::HeldElsewhere) {
    out << "The agent is running for this user: quit it (tray menu, Exit) and run --forget again.\n";
    return 1;
  }
  bool complete = true;
  const CertificatePaths certificates = CertificatePathsIn(options.resources);
  const std::vector<unsigned char> root = ReadWholeFileBytes(certificates.rootDer);
  if (root.empty()) {
    out << "no root certificate in " << options.resources.string()
        << ": no trust store holds one of this agent's (an earlier one is not known)\n";
  } else {
    complete =
        ForgetRootIn(DefaultNssDatabaseDir(), "the shared NSS database (Chromium, Chrome)", root, out) && complete;
    for (const FirefoxProfile& profile : FindFirefoxProfiles()) {
      if (!profile.hasDatabase) continue;
      if (const std::string inUse = FirefoxProfileInUse(profile.dir); !inUse.empty()) {
        out << "LEFT     the agent's root in the Firefox profile " << profile.dir.string() << ": " << inUse
            << "; close Firefox and run --forget again\n";
        complete = false;
        continue;
      }
      complete = ForgetRootIn(profile.dir, "the Firefox profile \"" + profile.name + "\"", root, out) && complete;
    }
    for (const SandboxedNssDatabase& database : SandboxedChromiumDatabases()) {
      complete = ForgetRootIn(database.dir, "the " + database.browser + "'s database", root, out) && complete;
    }
  }
  complete = RemoveFile(AutostartEntryPath(), "the autostart entry", out) && complete;
  for (const auto& [file, what] : {std::pair{certificates.rootDer, "the root certificate"},
                                   std::pair{certificates.rootCer, "the root certificate (PEM)"},
                                   std::pair{certificates.serverCer, "the server certificate"},
                                   std::pair{certificates.serverKey, "the server key"}}) {
    complete = RemoveFile(file, what, out) && complete;
  }
  const std::filesystem::path settings = qt::UserSettingsPath().toStdString();
  complete = RemoveFile(settings, "the agent's own settings (language, launch at login)", out) && complete;
  RemoveIfEmpty(settings.parent_path());
  if (std::error_code ec; std::filesystem::exists(options.resources / kSettingsFileName, ec)) {
    out << "kept     " << (options.resources / kSettingsFileName).string()
        << " (deployment settings written by you or your administrator)\n";
  }
  RemoveIfEmpty(options.resources);
  out << (complete ? "Done: nothing of the agent is left in this account.\n"
                   : "Some items are left (above); the rest is removed.\n");
  return complete ? 0 : 1;
}

}  // namespace kx
