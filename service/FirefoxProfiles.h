#pragma once
// The user's Firefox profiles. Each profile keeps its own NSS certificate database (cert9.db) in
// its folder, so a root trusted only in the shared NSS database is not trusted by Firefox.
//
// A profiles.ini lists the profiles. Recent Firefox writes it under
// $XDG_CONFIG_HOME/mozilla/firefox/ (~/.config/mozilla/firefox/ when XDG_CONFIG_HOME is unset);
// older installs keep it under ~/.mozilla/firefox/. Firefox as a snap keeps its own under
// ~/snap/firefox/common/.mozilla/firefox/ (the snap's home is its SNAP_USER_COMMON folder), and as a
// Flatpak under ~/.var/app/org.mozilla.firefox/, in .mozilla/firefox/ or, where it follows the
// sandbox's XDG_CONFIG_HOME, config/mozilla/firefox/. All are read.
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "service/TrustStore.h"

namespace kx {

// Which installation of Firefox keeps its profiles in a folder.
enum class FirefoxInstall { kSystem, kSnap, kFlatpak };

// "" for the system's Firefox, "snap" or "Flatpak".
const char* FirefoxInstallName(FirefoxInstall install);

struct FirefoxProfileRoot {
  std::filesystem::path dir;  // the folder of profiles.ini
  FirefoxInstall install = FirefoxInstall::kSystem;
};

struct FirefoxProfile {
  std::string name;           // Name= of its section (may be empty)
  std::filesystem::path dir;  // the profile folder (absolute)
  bool hasDatabase = false;   // cert9.db exists (a new profile has none until Firefox first runs)
  FirefoxInstall install = FirefoxInstall::kSystem;  // that of the profiles.ini listing it
};

// The folders holding profiles.ini, in the order they are read. `home` and `xdgConfigHome` come
// from HOME and XDG_CONFIG_HOME when empty.
std::vector<FirefoxProfileRoot> FirefoxProfileRoots(const std::filesystem::path& home = {},
                                                    const std::filesystem::path& xdgConfigHome = {});

// Every profile listed by the profiles.ini files of those folders, each folder once (the same
// folder listed twice, or reached through both roots, is given once). Sections other than
// [ProfileN] are ignored, and so is a profile whose folder does not exist. A missing or unreadable
// profiles.ini gives no profile, and so does one larger than kUserFileLimit (logged). A UTF-8
// byte-order mark at the start of the file is allowed.
std::vector<FirefoxProfile> FindFirefoxProfiles(const std::filesystem::path& home = {},
                                                const std::filesystem::path& xdgConfigHome = {});

// Why Firefox holds the profile now, or empty when it does not: a running Firefox keeps a POSIX
// lock on `.parentlock` and a `lock` symbolic link naming its address and process ("IP:+PID").
// A link whose process is gone is stale (left by a crash) and does not count.
std::string FirefoxProfileInUse(const std::filesystem::path& profileDir);

// Adds and trusts the root `der` in the certificate database of `profile`, with the same rules and
// log lines as InstallAndTrustRoot. A profile without cert9.db is left alone (no database is made
// there: kNoDatabase), and so is a profile in use (kInUse, with the reason) and a database that
// cannot be opened or written (kFailed): each is reported in the log.
RootTrustOutcome TrustRootInFirefoxProfile(const FirefoxProfile& profile, std::span<const unsigned char> der);

struct FirefoxTrustOutcome {
  FirefoxProfile profile;
  RootTrustOutcome outcome;
};

// The start-up step for Firefox (and that of --diagnose --fix): TrustRootInFirefoxProfile for every
// profile found, in the order found.
std::vector<FirefoxTrustOutcome> TrustRootInFirefoxProfiles(std::span<const unsigned char> der,
                                                            const std::filesystem::path& home = {},
                                                            const std::filesystem::path& xdgConfigHome = {});

}  // namespace kx
