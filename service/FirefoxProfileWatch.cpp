#include "service/FirefoxProfileWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "base/ServiceLog.h"
#include "base/UserHome.h"

namespace kx {
namespace fs = std::filesystem;

namespace {

// After the first event, Firefox keeps writing for a while: events that follow within this time
// are taken in the same pass.
constexpr std::chrono::milliseconds kSettle{300};

// Reads and drops every event queued on `fd` (non-blocking).
void Drain(int fd) {
  alignas(inotify_event) char buffer[4096];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

// The folder itself when it exists, else the nearest folder above it that does, not above `home`.
fs::path NearestExisting(fs::path dir, const fs::path& home) {
  std::error_code ec;
  while (!fs::is_directory(dir, ec)) {
    if (dir == home || !dir.has_relative_path()) return {};
    dir = dir.parent_path();
  }
  return dir;
}

}  // namespace

FirefoxProfileWatch::FirefoxProfileWatch(std::span<const unsigned char> rootDer,
                                         const std::vector<FirefoxTrustOutcome>& startup, fs::path home,
                                         fs::path xdgConfigHome, std::chrono::milliseconds fallback)
    : mRootDer(rootDer.begin(), rootDer.end()),
      mHome(home.empty() ? UserHomeDir() : std::move(home)),
      mXdgConfigHome(std::move(xdgConfigHome)),
      mFallback(fallback),
      mWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  for (const auto& [profile, outcome] : startup) {
    Wait wait = Wait::kDone;
    if (outcome.step == RootTrustStep::kNoDatabase) wait = Wait::kDatabase;
    if (outcome.step == RootTrustStep::kInUse) wait = Wait::kFirefox;
    mProfiles[profile.dir] = wait;
  }
  mThread = std::jthread([this](const std::stop_token& stop) { Run(stop); });
}

FirefoxProfileWatch::~FirefoxProfileWatch() {
  mThread.request_stop();
  const std::uint64_t one = 1;
  if (mWake && write(mWake.get(), &one, sizeof one) != sizeof one) {
    // The watch then ends at its next wake-up (the fallback time at the latest).
  }
  if (mThread.joinable()) mThread.join();
}

std::vector<fs::path> FirefoxProfileWatch::Trusted() const {
  std::lock_guard lock(mLock);
  return mTrusted;
}

std::vector<fs::path> FirefoxProfileWatch::WatchedFolders() const {
  std::vector<fs::path> folders;
  for (const auto& [root, install] : FirefoxProfileRoots(mHome, mXdgConfigHome)) {
    if (fs::path dir = NearestExisting(root, mHome); !dir.empty()) folders.push_back(std::move(dir));
  }
  {
    std::lock_guard lock(mLock);
    for (const auto& [dir, wait] : mProfiles) {
      if (wait != Wait::kDone) folders.push_back(dir);
    }
  }
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  return folders;
}

void FirefoxProfileWatch::Look() {
  for (const FirefoxProfile& profile : FindFirefoxProfiles(mHome, mXdgConfigHome)) {
    std::unique_lock lock(mLock);
    const auto known = mProfiles.find(profile.dir);
    if (known != mProfiles.end() && known->second == Wait::kDone) continue;
    const bool isNew = known == mProfiles.end();
    if (!profile.hasDatabase) {
      mProfiles[profile.dir] = Wait::kDatabase;
      continue;
    }
    if (!FirefoxProfileInUse(profile.dir).empty()) {
      mProfiles[profile.dir] = Wait::kFirefox;
      continue;
    }
    lock.unlock();
    ServiceLog(LOG_INFO, "Firefox profile %s: %s while the agent runs", profile.dir.c_str(), isNew ? "made" : "ready");
    const RootTrustOutcome outcome = TrustRootInFirefoxProfile(profile, mRootDer);
    lock.lock();
    mProfiles[profile.dir] = outcome.step == RootTrustStep::kInUse ? Wait::kFirefox : Wait::kDone;
    if (outcome.step == RootTrustStep::kTrusted) mTrusted.push_back(profile.dir);
  }
}

void FirefoxProfileWatch::Run(const std::stop_token& stop) {
  const auto events =
      IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  while (!stop.stop_requested()) {
    // The watches are set before the pass, so nothing that changes during it goes unheard.
    UniqueFd notify(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    const std::vector<fs::path> watched = WatchedFolders();
    if (notify) {
      for (const fs::path& dir : watched) inotify_add_watch(notify.get(), dir.c_str(), events);
    }
    Look();
    if (WatchedFolders() != watched) continue;  // a profile started or stopped waiting

    pollfd fds[2] = {{mWake.get(), POLLIN, 0}, {notify.get(), POLLIN, 0}};
    const int ready = poll(fds, notify ? 2 : 1, static_cast<int>(mFallback.count()));
    if (stop.stop_requested() || (ready > 0 && (fds[0].revents & POLLIN) != 0)) return;
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      // Let Firefox finish what it is writing, then look once for all of it.
      while (poll(&fds[1], 1, static_cast<int>(kSettle.count())) > 0 && !stop.stop_requested()) Drain(notify.get());
    }
  }
}

}  // namespace kx
