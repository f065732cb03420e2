#pragma once
// One running copy per user profile: a lock held for the life of the process on
// $XDG_RUNTIME_DIR/KestoXHRService-<profile>.lock (in the temp folder, with the user id in the
// name, when there is no usable runtime folder). <profile> is a hash of $HOME: the settings, the
// launch-at-login entry and the trust store of a copy all live there, so copies started with
// different homes (tests, other profiles) do not stop each other.
#include <filesystem>

namespace kx {

// The lock file's path for this user.
std::filesystem::path SingleInstanceLockPath();

class SingleInstanceLock {
 public:
  SingleInstanceLock() = default;
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  enum class Result {
    Acquired,       // this is the only copy
    HeldElsewhere,  // another copy holds the lock
    Unavailable,    // the lock file could not be opened (logged; the copy runs unguarded)
  };
  Result Acquire(const std::filesystem::path& path = SingleInstanceLockPath());

 private:
  int mFd = -1;
};

}  // namespace kx
