#pragma once
// Folders and files of the user that no one else may change: the folders the agent makes are
// 0700 whatever the umask, and what it trusts (the folder of its lock, a settings file) is owned
// by the user (or by root, where said) and writable by no one but its owner. A symbolic link at
// the last component is never followed.
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace kx {

// Why a file or folder with the status `info` is not to be trusted, or empty when it is: it must
// be owned by this process's user (or by root when `rootMayOwn`) and writable by its owner alone.
std::string UntrustedReason(const struct stat& info, bool rootMayOwn);

// Makes `dir` a folder only its user may use: each missing folder on the way is made 0700
// whatever the umask; an existing `dir` is kept when it is a folder (not a symbolic link) of this
// user that no one else may write. False with `error` set (naming the folder and why) otherwise.
bool EnsurePrivateFolder(const std::filesystem::path& dir, std::string& error);

}  // namespace kx
