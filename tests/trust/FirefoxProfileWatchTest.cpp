// Firefox profiles made while the agent runs: the watch trusts the root in each once its database
// exists and Firefox has let it go. Real NSS databases (certutil), a lock held by another process
// as a running Firefox holds it, and a real first run of Firefox ESR.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "service/FirefoxProfileWatch.h"
#include "tests/support/LockHolder.h"
#include "tests/trust/TestSupport.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using trust_test::Quote;
using trust_test::RunCommand;
using trust_test::TempDir;

class FirefoxProfileWatchTest : public trust_test::CertificateSetSuite {
 protected:
  static std::optional<std::string> RootTrust(const fs::path& profile) {
    const auto found = trust_test::ListDatabase(profile);
    if (found.empty()) return std::nullopt;
    return found.front().trust;
  }
  // Waits (up to 20 s) until the watch has trusted the root in `profile`.
  static bool WaitTrusted(const FirefoxProfileWatch& watch, const fs::path& profile) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      for (const fs::path& dir : watch.Trusted()) {
        if (dir == fs::canonical(profile)) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  TempDir home;
};

// A profile whose folders did not exist when the agent started, made while "Firefox" holds it:
// nothing is written while it is held, the root is trusted once Firefox has ended. The fallback
// look is an hour away, so only what the watch hears can wake it.
TEST_F(FirefoxProfileWatchTest, AProfileMadeLaterIsTrustedOnceFirefoxHasEnded) {
  const fs::path cfg = home.path() / "cfg";
  FirefoxProfileWatch watch(sRootDer, {}, home.path(), cfg, std::chrono::hours(1));
  std::this_thread::sleep_for(200ms);

  const fs::path root = cfg / "mozilla/firefox";
  const fs::path profile = root / "new.default-esr";
  fs::create_directories(profile);
  std::ofstream(root / "profiles.ini") << "[Profile0]\nName=default-esr\nIsRelative=1\nPath=new.default-esr\n";
  auto firefox = std::make_unique<test::LockHolder>(profile / ".parentlock");
  ASSERT_TRUE(firefox->locked());
  fs::create_symlink("127.0.0.1:+" + std::to_string(firefox->pid()), profile / "lock");
  const auto made = RunCommand("certutil -N --empty-password -d " + trust_test::SqlDir(profile));
  ASSERT_EQ(made.status, 0) << made.output;

  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(watch.Trusted().empty());
  EXPECT_EQ(RootTrust(profile), std::nullopt) << "a profile Firefox holds is left alone";

  firefox.reset();               // Firefox ends: its lock goes,
  fs::remove(profile / "lock");  // and so does its lock link
  ASSERT_TRUE(WaitTrusted(watch, profile));
  EXPECT_EQ(RootTrust(profile), "C,,");
}

// A profile the start-up already handled is not visited again; one that had no database then is.
TEST_F(FirefoxProfileWatchTest, StartUpOutcomesAreTakenOver) {
  const fs::path root = home.path() / ".mozilla/firefox";
  const fs::path done = root / "done", waiting = root / "waiting";
  fs::create_directories(done);
  fs::create_directories(waiting);
  std::ofstream(root / "profiles.ini") << "[Profile0]\nName=done\nPath=done\n[Profile1]\nName=waiting\nPath=waiting\n";
  ASSERT_EQ(RunCommand("certutil -N --empty-password -d " + trust_test::SqlDir(done)).status, 0);
  // As start-up saw them: "done" handled (left as the user had set it), so its database, which
  // lacks the root, is not touched again; "waiting" without a database yet.
  const std::vector<FirefoxTrustOutcome> startup = {
      {{"done", fs::canonical(done), true}, {RootTrustStep::kLeft, kTrustOk, {}}},
      {{"waiting", fs::canonical(waiting), false}, {RootTrustStep::kNoDatabase, kTrustOk, {}}},
  };
  FirefoxProfileWatch watch(sRootDer, startup, home.path(), home.path() / "cfg", std::chrono::hours(1));
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(RunCommand("certutil -N --empty-password -d " + trust_test::SqlDir(waiting)).status, 0);
  ASSERT_TRUE(WaitTrusted(watch, waiting));
  EXPECT_EQ(RootTrust(waiting), "C,,");
  EXPECT_EQ(RootTrust(done), std::nullopt);
  EXPECT_EQ(watch.Trusted(), std::vector<fs::path>{fs::canonical(waiting)});
}

// A real first run of Firefox ESR while the watch runs: Firefox makes its profile, lists it in
// profiles.ini, makes the database and ends; the root is then trusted there.
TEST_F(FirefoxProfileWatchTest, FirefoxFirstRunWhileTheAgentRuns) {
  const fs::path cfg = home.path() / "cfg";
  FirefoxProfileWatch watch(sRootDer, {}, home.path(), cfg, std::chrono::hours(1));
  const auto run = RunCommand("HOME=" + Quote(home.path().string()) + " XDG_CONFIG_HOME=" + Quote(cfg.string()) +
                              " firefox-esr --headless --screenshot " + Quote((home.path() / "shot.png").string()) +
                              " about:blank 2>&1");
  ASSERT_EQ(run.status, 0) << run.output;
  std::vector<fs::path> made;
  for (const char* where : {"cfg/mozilla/firefox", ".mozilla/firefox"}) {
    const fs::path root = home.path() / where;
    if (!fs::is_directory(root)) continue;
    for (const auto& entry : fs::directory_iterator(root)) {
      if (fs::is_regular_file(entry.path() / "cert9.db")) made.push_back(entry.path());
    }
  }
  ASSERT_FALSE(made.empty()) << "Firefox made a profile with a database";
  for (const fs::path& profile : made) {
    SCOPED_TRACE(profile.string());
    ASSERT_TRUE(WaitTrusted(watch, profile));
    EXPECT_EQ(RootTrust(profile), "C,,");
  }
}

}  // namespace
}  // namespace kx
