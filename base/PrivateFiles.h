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

// Why the settings-like file at `path` is not to be read, or empty when it may be (or is missing):
// UntrustedReason of the file it names, a root-owned file allowed. A symbolic link is judged by
// the file it leads to.
std::string UntrustedFileReason(const std::filesystem::path& path);

// Makes each missing folder on the way to `dir` (and `dir`) mode 0700 whatever the umask; folders
// already there are left as they are. False with `error` set when one cannot be made.
bool MakeMissingFolders(const std::filesystem::path& dir, std::string& error);

// Makes `dir` a folder of the agent's own: missing folders are made as MakeMissingFolders does,
// and an existing `dir` of this user that others may use is narrowed to 0700. False with `error`
// set when `dir` is a symbolic link, not a folder, or another user's.
bool MakeFolderPrivate(const std::filesystem::path& dir, std::string& error);

// Makes `dir` a folder only its user may use: each missing folder on the way is made 0700
// whatever the umask; an existing `dir` is kept when it is a folder (not a symbolic link) of this
// user that no one else may write. False with `error` set (naming the folder and why) otherwise.
bool EnsurePrivateFolder(const std::filesystem::path& dir, std::string& error);

}  // namespace kx
