// The start-up trust of the root in Firefox profiles: real NSS databases made with certutil in a
// temporary HOME, each profile prepared as a user (or a running Firefox) may have left it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "base/Settings.h"
#include "service/FirefoxProfiles.h"
#include "service/LocalCertificates.h"
#include "service/NssTrustStore.h"
#include "tests/support/LockHolder.h"
#include "tests/trust/TestSupport.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using test::LockHolder;
using trust_test::Quote;
using trust_test::RunCommand;
using trust_test::StderrCapture;
using trust_test::TempDir;

using trust_test::Write;

// A new empty database, as Firefox makes on its first run in a profile.
void MakeDatabase(const fs::path& dir) {
  const auto made = RunCommand("certutil -N --empty-password -d " + trust_test::SqlDir(dir));
  ASSERT_EQ(made.status, 0) << made.output;
}

// The root's line in `certutil -L`: its trust ("C,,") or nullopt when absent. Fails the test when
// the database cannot be listed (a damaged database).
std::optional<std::string> RootTrustListed(const fs::path& dir) {
  trust_test::CommandResult listing;
  const auto found = trust_test::ListDatabase(dir, &listing);
  EXPECT_EQ(listing.status, 0) << listing.output;
  if (found.empty()) return std::nullopt;
  return found.front().trust;
}

// A process id that no process has now: a child that has ended and been reaped.
pid_t EndedProcessId() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

class FirefoxTrustTest : public trust_test::CertificateSetSuite {
 protected:
  static void SetUpTestSuite() {
    CertificateSetSuite::SetUpTestSuite();
    if (sResources) sRootPem = CertificatePathsIn(sResources->path()).rootCer;
  }

  // Adds the root to `dir` with certutil, with the trust the user gave it.
  static void AddRootWithCertutil(const fs::path& dir, const std::string& trust) {
    const auto added =
        RunCommand("certutil -A -d " + trust_test::SqlDir(dir) + " -n 'KestoXHRService root (user)' -t " +
                   Quote(trust) + " -i " + Quote(sRootPem.string()));
    ASSERT_EQ(added.status, 0) << added.output;
  }

  static inline fs::path sRootPem;
};

// One profile per case, listed in the profiles.ini of the current Firefox location.
TEST_F(FirefoxTrustTest, EachProfileIsTrustedRepairedOrLeftAloneAsItStands) {
  struct Case {
    const char* label;
    std::function<void(const fs::path& profile, std::vector<std::unique_ptr<LockHolder>>& holders)> prepare;
    std::vector<std::string> logged;
    std::vector<std::string> notLogged;
    std::optional<std::string> trustAfter;  // the root's trust listed by certutil; nullopt: absent
    bool databaseAfter = true;              // cert9.db exists afterwards
  };
  const Case cases[] = {
      {"new database: added and trusted",
       [](const fs::path& p, auto&) { MakeDatabase(p); },
       {"Firefox profile", "Install root certificate success"},
       {"in use", "Could not change"},
       "C,,"},
      {"no cert9.db yet: nothing is made",
       [](const fs::path&, auto&) {},
       {"no certificate database yet; left alone"},
       {"Install root", "Root certificate exist."},
       std::nullopt,
       false},
      {"root present without trust: repaired",
       [](const fs::path& p, auto&) {
         MakeDatabase(p);
         AddRootWithCertutil(p, ",,");
       },
       {"Root certificate exist."},
       {"Install root", "Could not change"},
       "C,,"},
      {"the user's own trust is kept",
       [](const fs::path& p, auto&) {
         MakeDatabase(p);
         AddRootWithCertutil(p, "CT,C,");
       },
       {"Root certificate exist."},
       {"Install root", "Could not change"},
       "CT,C,"},
      {"the user's distrust is kept",
       [](const fs::path& p, auto&) {
         MakeDatabase(p);
         AddRootWithCertutil(p, "p,p,p");
       },
       {"Root certificate exist."},
       {"Install root", "Could not change"},
       "p,p,p"},
      {"Firefox running: .parentlock held",
       [](const fs::path& p, auto& holders) {
         MakeDatabase(p);
         holders.push_back(std::make_unique<LockHolder>(p / ".parentlock"));
         ASSERT_TRUE(holders.back()->locked());
       },
       {"is in use (.parentlock is locked)"},
       {"Install root", "Root certificate exist."},
       std::nullopt},
      {"Firefox running: lock link names a live process",
       [](const fs::path& p, auto& holders) {
         MakeDatabase(p);
         holders.push_back(std::make_unique<LockHolder>(p / "held-by-child"));
         fs::create_symlink("127.0.1.1:+" + std::to_string(holders.back()->pid()), p / "lock");
       },
       {"is in use (lock names a running process"},
       {"Install root", "Root certificate exist."},
       std::nullopt},
      {"stale lock link left by a crash: trusted",
       [](const fs::path& p, auto&) {
         MakeDatabase(p);
         fs::create_symlink("127.0.1.1:+" + std::to_string(EndedProcessId()), p / "lock");
       },
       {"Install root certificate success"},
       {"in use"},
       "C,,"},
      {"database locked by another process: reported, not damaged",
       [](const fs::path& p, auto& holders) {
         MakeDatabase(p);
         holders.push_back(std::make_unique<LockHolder>(p / "cert9.db"));
         ASSERT_TRUE(holders.back()->locked());
       },
       {"Install root certificate failure.", "NSS database"},
       {"Install root certificate success"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir home;
    const fs::path root = home.path() / "cfg/mozilla/firefox";
    const fs::path profile = root / "abcd.default-esr";
    fs::create_directories(profile);
    Write(root / "profiles.ini", "[Profile0]\nName=default-esr\nIsRelative=1\nPath=abcd.default-esr\nDefault=1\n");
    std::vector<std::unique_ptr<LockHolder>> holders;
    c.prepare(profile, holders);
    if (HasFatalFailure()) return;

    std::string log;
    {
      StderrCapture capture;
      TrustRootInFirefoxProfiles(sRootDer, home.path(), home.path() / "cfg");
      log = capture.text();
    }
    holders.clear();  // locks released before certutil reads the database
    for (const auto& line : c.logged) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    for (const auto& line : c.notLogged) EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(fs::exists(profile / "cert9.db"), c.databaseAfter);
    EXPECT_FALSE(fs::exists(profile / "key4.db") && !c.databaseAfter);
    if (c.databaseAfter) {
      EXPECT_EQ(RootTrustListed(profile), c.trustAfter);
    }
  }
}

// Profiles of both profiles.ini locations are all trusted, each database on its own.
TEST_F(FirefoxTrustTest, ProfilesOfBothLocationsAreTrusted) {
  TempDir home;
  const fs::path current = home.path() / "cfg/mozilla/firefox/p1";
  const fs::path older = home.path() / ".mozilla/firefox/p2";
  Write(home.path() / "cfg/mozilla/firefox/profiles.ini", "[Profile0]\nName=one\nIsRelative=1\nPath=p1\n");
  Write(home.path() / ".mozilla/firefox/profiles.ini", "[Profile0]\nName=two\nIsRelative=1\nPath=p2\n");
  fs::create_directories(current);
  fs::create_directories(older);
  MakeDatabase(current);
  MakeDatabase(older);
  TrustRootInFirefoxProfiles(sRootDer, home.path(), home.path() / "cfg");
  EXPECT_EQ(RootTrustListed(current), "C,,");
  EXPECT_EQ(RootTrustListed(older), "C,,");
}

// Firefox as a snap and as a Flatpak keeps its profiles in its own folders: each is trusted, and
// the log names each profile as for the system's Firefox.
TEST_F(FirefoxTrustTest, ProfilesOfTheSnapAndTheFlatpakAreTrusted) {
  TempDir home;
  const std::vector<fs::path> roots = {
      home.path() / "snap/firefox/common/.mozilla/firefox",
      home.path() / ".var/app/org.mozilla.firefox/.mozilla/firefox",
      home.path() / ".var/app/org.mozilla.firefox/config/mozilla/firefox",
  };
  for (const fs::path& root : roots) {
    Write(root / "profiles.ini", "[Profile0]\nName=p\nIsRelative=1\nPath=x.default\n");
    fs::create_directories(root / "x.default");
    MakeDatabase(root / "x.default");
  }
  StderrCapture capture;
  const auto outcomes = TrustRootInFirefoxProfiles(sRootDer, home.path(), home.path() / "cfg");
  const std::string log = capture.text();
  ASSERT_EQ(outcomes.size(), roots.size());
  for (const fs::path& root : roots) {
    SCOPED_TRACE(root.string());
    EXPECT_EQ(RootTrustListed(root / "x.default"), "C,,");
    EXPECT_NE(log.find("Firefox profile " + fs::canonical(root / "x.default").string() + ": root certificate"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(outcomes[0].profile.install, FirefoxInstall::kSnap);
  EXPECT_EQ(outcomes[2].profile.install, FirefoxInstall::kFlatpak);
}

// A profile as Firefox ESR itself makes it at a first run (headless), placed at each location a
// Firefox keeps its profiles: the root is trusted in each copy.
TEST_F(FirefoxTrustTest, AProfileFirefoxMadeIsTrustedAtEveryLocation) {
  TempDir home;
  const fs::path made = home.path() / "made";
  fs::create_directories(made);
  const auto run = RunCommand("HOME=" + Quote(home.path().string()) + " firefox-esr --headless --no-remote --profile " +
                              Quote(made.string()) + " --screenshot " + Quote((home.path() / "shot.png").string()) +
                              " about:blank 2>&1");
  ASSERT_EQ(run.status, 0) << run.output;
  ASSERT_TRUE(fs::is_regular_file(made / "cert9.db")) << "Firefox made its certificate database";
  fs::remove(made / "lock");  // left by Firefox, as after any run; dead links are stale anyway
  const std::vector<fs::path> roots = {
      home.path() / "cfg/mozilla/firefox",
      home.path() / ".mozilla/firefox",
      home.path() / "snap/firefox/common/.mozilla/firefox",
      home.path() / ".var/app/org.mozilla.firefox/.mozilla/firefox",
      home.path() / ".var/app/org.mozilla.firefox/config/mozilla/firefox",
  };
  for (const fs::path& root : roots) {
    fs::create_directories(root);
    fs::copy(made, root / "esr.default", fs::copy_options::recursive | fs::copy_options::skip_symlinks);
    Write(root / "profiles.ini", "[Profile0]\nName=default-esr\nIsRelative=1\nPath=esr.default\nDefault=1\n");
  }
  const auto outcomes = TrustRootInFirefoxProfiles(sRootDer, home.path(), home.path() / "cfg");
  ASSERT_EQ(outcomes.size(), roots.size());
  for (const fs::path& root : roots) {
    SCOPED_TRACE(root.string());
    EXPECT_EQ(RootTrustListed(root / "esr.default"), "C,,");
  }
}

// Chromium and Chrome as a snap or a Flatpak read their own database: the root is trusted in each
// that exists; a browser folder that is not there is not made, nor a database in an empty folder.
TEST_F(FirefoxTrustTest, SandboxedChromiumDatabasesThatExistAreTrustedAndNothingIsMade) {
  const struct {
    const char* label;
    const char* snap;     // what the snap's nssdb folder is: "database", "empty folder" or "absent"
    const char* flatpak;  // the same for org.chromium.Chromium
    const char* chrome;   // the same for com.google.Chrome
  } cases[] = {
      {"all three", "database", "database", "database"},
      {"snap only, the Flatpaks absent", "database", "absent", "absent"},
      {"an empty folder is left alone", "empty folder", "database", "absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir home;
    const std::pair<fs::path, const char*> places[] = {
        {home.path() / "snap/chromium/current/.pki/nssdb", c.snap},
        {home.path() / ".var/app/org.chromium.Chromium/.pki/nssdb", c.flatpak},
        {home.path() / ".var/app/com.google.Chrome/.pki/nssdb", c.chrome},
    };
    for (const auto& [dir, what] : places) {
      if (std::string(what) != "absent") fs::create_directories(dir);
      if (std::string(what) == "database") MakeDatabase(dir);
    }
    StderrCapture capture;
    TrustRootInSandboxedChromiumDatabases(sRootDer, home.path());
    const std::string log = capture.text();
    for (const auto& [dir, what] : places) {
      SCOPED_TRACE(dir.string());
      const std::string kind = what;
      if (kind == "database") {
        EXPECT_EQ(RootTrustListed(dir), "C,,");
      } else if (kind == "empty folder") {
        EXPECT_TRUE(fs::is_empty(dir)) << "no database made";
        EXPECT_NE(log.find(dir.string() + ": no certificate database yet; left alone"), std::string::npos) << log;
      } else {
        EXPECT_FALSE(fs::exists(dir.parent_path().parent_path())) << "no browser folder made";
      }
    }
    EXPECT_FALSE(fs::exists(home.path() / ".pki")) << "the shared database is not this step's";
  }
}

// The read-only question "how does the root stand in this database" makes and changes nothing.
TEST_F(FirefoxTrustTest, QueryRootTrustReadsWithoutWriting) {
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> prepare;
    RootTrust expected;
    const char* name;  // as --diagnose reports it
  };
  const Case cases[] = {
      {"no folder", [](const fs::path&) {}, RootTrust::kNoDatabase, "no_database"},
      {"folder without cert9.db", [](const fs::path& d) { fs::create_directories(d); }, RootTrust::kNoDatabase,
       "no_database"},
      {"empty database",
       [](const fs::path& d) {
         fs::create_directories(d);
         MakeDatabase(d);
       },
       RootTrust::kAbsent, "absent"},
      {"present, no trust",
       [](const fs::path& d) {
         fs::create_directories(d);
         MakeDatabase(d);
         AddRootWithCertutil(d, ",,");
       },
       RootTrust::kNotTrusted, "not_trusted"},
      {"trusted",
       [](const fs::path& d) {
         fs::create_directories(d);
         MakeDatabase(d);
         AddRootWithCertutil(d, "C,,");
       },
       RootTrust::kTrusted, "trusted"},
      {"trusted for e-mail only",
       [](const fs::path& d) {
         fs::create_directories(d);
         MakeDatabase(d);
         AddRootWithCertutil(d, ",C,");
       },
       RootTrust::kOtherTrust, "not_trusted"},
      {"damaged database", [](const fs::path& d) { Write(d / "cert9.db", "not a database"); }, RootTrust::kUnreadable,
       "unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir home;
    const fs::path dir = home.path() / "db";
    c.prepare(dir);
    std::vector<std::pair<std::string, fs::file_time_type>> before;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
      before.emplace_back(entry.path().filename(), entry.last_write_time());
    const RootTrust state = QueryRootTrust(dir, sRootDer);
    EXPECT_EQ(state, c.expected) << RootTrustName(state);
    EXPECT_STREQ(RootTrustName(state), c.name);
    std::vector<std::pair<std::string, fs::file_time_type>> after;
    for (const auto& entry : fs::directory_iterator(dir, ec))
      after.emplace_back(entry.path().filename(), entry.last_write_time());
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(before, after) << "nothing made or written";
  }
}

}  // namespace
}  // namespace kx
