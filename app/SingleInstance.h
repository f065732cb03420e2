#pragma once
// One running copy per user profile: a lock held for the life of the process on
// $XDG_RUNTIME_DIR/KestoXHRService-<profile>.lock, or, when there is no usable runtime folder, in
// a folder of the user's own that only the user may use ($XDG_CACHE_HOME/KestoXHRService, else
// ~/.cache/KestoXHRService, made 0700; never a shared folder such as /tmp, where another user
// could hold the name first). <profile> is a hash of $HOME: the settings, the launch-at-login
// entry and the trust store of a copy all live there, so copies started with different homes
// (tests, other profiles) do not stop each other.
#include <filesystem>

namespace kx {

// The lock file's path for this user.
std::filesystem::path SingleInstanceLockPath();
// The private folder of the lock when there is no runtime folder; empty when no home is known.
std::filesystem::path PrivateLockFolder();

class SingleInstanceLock {
 public:
  SingleInstanceLock() = default;
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  enum class Result {
    Acquired,       // this is the only copy
    HeldElsewhere,  // another copy holds the lock
    Unavailable,    // the lock file could not be opened, or its private folder is not private (logged;
                    // the copy runs unguarded)
  };
  Result Acquire(const std::filesystem::path& path = SingleInstanceLockPath());

 private:
  int mFd = -1;
};

}  // namespace kx
