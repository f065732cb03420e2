#pragma once
// Firefox profiles made while the agent runs. A user who starts Firefox for the first time after
// the agent started gets a new profile (or a profile whose certificate database did not exist
// yet); the root is trusted there without restarting the agent, once the database exists and
// Firefox no longer holds the profile, so Firefox finds it at its next start.
//
// The watch sleeps on inotify: the folders of every profiles.ini (or, where one is not there yet,
// the nearest folder above it that is), and every profile still waiting for its database or for
// Firefox to end (Firefox removes its `lock` link when it ends). It also looks once a minute
// whatever it heard, so a change it could not watch is taken up late, never lost.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/UniqueFd.h"
#include "service/FirefoxProfiles.h"

namespace kx {

class FirefoxProfileWatch {
 public:
  // Takes over the start-up outcomes (`startup`, from TrustRootInFirefoxProfiles): a profile that
  // was trusted, left as the user set it, or failed is not visited again; one without a database or
  // in use is waited for. `home`/`xdgConfigHome` as for FirefoxProfileRoots.
  FirefoxProfileWatch(std::span<const unsigned char> rootDer, const std::vector<FirefoxTrustOutcome>& startup,
                      std::filesystem::path home = {}, std::filesystem::path xdgConfigHome = {},
                      std::chrono::milliseconds fallback = std::chrono::minutes(1));
  ~FirefoxProfileWatch();  // stops the watch and waits for it
  FirefoxProfileWatch(const FirefoxProfileWatch&) = delete;
  FirefoxProfileWatch& operator=(const FirefoxProfileWatch&) = delete;

  // The profiles the watch has trusted the root in so far (for tests and the log).
  std::vector<std::filesystem::path> Trusted() const;

 private:
  enum class Wait { kDatabase, kFirefox, kDone };
  void Run(const std::stop_token& stop);
  void Look();  // one pass over every profile
  std::vector<std::filesystem::path> WatchedFolders() const;

  std::vector<unsigned char> mRootDer;
  std::filesystem::path mHome, mXdgConfigHome;
  std::chrono::milliseconds mFallback;
  mutable std::mutex mLock;
  std::map<std::filesystem::path, Wait> mProfiles;  // profile folder -> what it waits for
  std::vector<std::filesystem::path> mTrusted;
  UniqueFd mWake;  // an eventfd: written to stop the watch
  std::jthread mThread;
};

}  // namespace kx
