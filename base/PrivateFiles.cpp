#include "base/PrivateFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/UniqueFd.h"

namespace kx {

std::string UntrustedReason(const struct stat& info, bool rootMayOwn) {
  const uid_t self = ::geteuid();
  if (info.st_uid != self && !(rootMayOwn && info.st_uid == 0)) {
    return "it is owned by user id " + std::to_string(info.st_uid) + ", not by this user (id " + std::to_string(self) +
           ")" + (rootMayOwn && self != 0 ? " or root" : "");
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return std::string("others than its owner may write it (mode ") + mode + ")";
  }
  return {};
}

std::string UntrustedFileReason(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};  // missing or unreadable: the reader tells
  return UntrustedReason(info, /*rootMayOwn=*/true);
}

bool MakeMissingFolders(const std::filesystem::path& dir, std::string& error) {
  if (dir.empty() || !dir.is_absolute()) {
    error = "the folder '" + dir.string() + "' is not an absolute path";
    return false;
  }
  // Each missing folder on the way is made 0700; the umask can only take bits away, and the mode
  // is set again once made, so that a umask such as 0277 leaves no folder the user cannot enter.
  std::filesystem::path path;
  for (const auto& part : dir.lexically_normal()) {
    path /= part;
    if (part == path.root_path() || part.empty()) continue;
    if (::mkdir(path.c_str(), 0700) == 0) {
      const UniqueFd made(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!made || ::fchmod(made.get(), 0700) != 0) {
        error = "the folder " + path.string() + " cannot be made private: " + std::strerror(errno);
        return false;
      }
    } else if (errno != EEXIST) {
      error = "the folder " + path.string() + " cannot be made: " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

namespace {

// The folder `dir` itself, opened without following a symbolic link; `info` gets its status.
UniqueFd OpenFolder(const std::filesystem::path& dir, struct stat& info, std::string& error) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &info) != 0) {
    const int reason = errno;
    struct stat link {};
    error = "the folder " + dir.string() + " cannot be used: " +
            (::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode) ? std::string("it is a symbolic link")
                                                                       : std::string(std::strerror(reason)));
    return UniqueFd();
  }
  return fd;
}

}  // namespace

bool MakeFolderPrivate(const std::filesystem::path& dir, std::string& error) {
  if (!MakeMissingFolders(dir, error)) return false;
  struct stat info {};
  const UniqueFd fd = OpenFolder(dir, info, error);
  if (!fd) return false;
  if (info.st_uid != ::geteuid()) {
    error = "the folder " + dir.string() + " is not private: " + UntrustedReason(info, /*rootMayOwn=*/false);
    return false;
  }
  if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    error = "the folder " + dir.string() + " cannot be made private: " + std::strerror(errno);
    return false;
  }
  return true;
}

bool EnsurePrivateFolder(const std::filesystem::path& dir, std::string& error) {
  if (!MakeMissingFolders(dir, error)) return false;
  struct stat info {};
  const UniqueFd fd = OpenFolder(dir, info, error);
  if (!fd) return false;
  if (const std::string reason = UntrustedReason(info, /*rootMayOwn=*/false); !reason.empty()) {
    error = "the folder " + dir.string() + " is not private: " + reason;
    return false;
  }
  return true;
}

}  // namespace kx
