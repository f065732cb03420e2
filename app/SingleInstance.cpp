#include "app/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/PrivateFiles.h"
#include "base/ServiceLog.h"
#include "base/UserHome.h"

namespace kx {

namespace {

// FNV-1a of the home folder's path, as 16 hexadecimal digits.
std::string ProfileKey() {
  const char* home = std::getenv("HOME");
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char* c = home ? home : ""; *c != '\0'; ++c) {
    hash ^= static_cast<unsigned char>(*c);
    hash *= 0x100000001b3ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

}  // namespace

std::filesystem::path SingleInstanceLockPath() {
  const std::string name = "KestoXHRService-" + ProfileKey() + ".lock";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    struct stat info {};
    if (::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid()) {
      return std::filesystem::path(runtime) / name;
    }
  }
  return PrivateLockFolder() / name;
}

std::filesystem::path PrivateLockFolder() {
  std::filesystem::path cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg == '/') {
    cache = xdg;
  } else if (const auto home = UserHomeDir(); !home.empty()) {
    cache = home / ".cache";
  }
  if (cache.empty()) return {};
  return cache / "KestoXHRService";
}

SingleInstanceLock::~SingleInstanceLock() {
  if (mFd >= 0) ::close(mFd);  // closing releases the lock
}

SingleInstanceLock::Result SingleInstanceLock::Acquire(const std::filesystem::path& path) {
  if (mFd >= 0) return Result::Acquired;
  if (path.empty()) {
    ServiceLog(LOG_ERR, "No folder for the lock file: neither XDG_RUNTIME_DIR nor a home folder is known");
    return Result::Unavailable;
  }
  if (path.parent_path() == PrivateLockFolder()) {
    // The runtime folder is the user's own; this one is made here, and must be private.
    std::string error;
    if (!EnsurePrivateFolder(path.parent_path(), error)) {
      ServiceLog(LOG_ERR, "Cannot use the lock file %s: %s", path.c_str(), error.c_str());
      return Result::Unavailable;
    }
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    ServiceLog(LOG_ERR, "Cannot open the lock file %s: %s", path.c_str(), std::strerror(errno));
    return Result::Unavailable;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return Result::HeldElsewhere;
    ServiceLog(LOG_ERR, "Cannot lock %s: %s", path.c_str(), std::strerror(error));
    return Result::Unavailable;
  }
  // The holder's process id, for whoever looks.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::write(fd, pid.data(), pid.size());
  }
  mFd = fd;
  return Result::Acquired;
}

}  // namespace kx
