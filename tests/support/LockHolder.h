#pragma once
// A child process that holds a POSIX write lock on the whole of a file (as a running Firefox holds
// its profile's .parentlock, or SQLite a database in a write transaction) until the holder ends.
#include <sys/types.h>

#include <filesystem>

namespace kx::test {

class LockHolder {
 public:
  // Makes `file` when it is missing.
  explicit LockHolder(const std::filesystem::path& file);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool locked() const { return mLocked; }  // the child holds the lock
  pid_t pid() const { return mPid; }       // the child's process id

 private:
  pid_t mPid = -1;
  int mRelease = -1;
  bool mLocked = false;
};

}  // namespace kx::test
