#pragma once
// Reading a file of the user's folders whole, up to a size limit. The files the agent reads there
// (the settings, Firefox's profiles.ini, the certificate set, the autostart entry, the user's INI)
// are a few kilobytes; one larger than its limit is not read at all, and the log names the file
// and the limit.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace kx {

// The limit of every file the agent reads from the user's folders: generous for real files.
inline constexpr std::size_t kUserFileLimit = 1024 * 1024;

enum class FileRead { kOk, kMissing, kUnreadable, kTooLarge };

// Reads `path` whole into `text` when it holds at most `limit` bytes. A larger file is logged (its
// path and the limit) and left unread; `text` is then empty. `error`, when not null, gets a
// sentence naming the file for every result but kOk.
FileRead ReadBoundedFile(const std::filesystem::path& path, std::size_t limit, std::string& text,
                         std::string* error = nullptr);

// The whole of `path`, or empty when it is missing, unreadable or larger than `limit` (logged as
// ReadBoundedFile does). For callers to which an empty file and a missing one are alike.
std::string ReadWholeFile(const std::filesystem::path& path, std::size_t limit = kUserFileLimit);

// The same as bytes, for binary files (a DER certificate).
std::vector<unsigned char> ReadWholeFileBytes(const std::filesystem::path& path, std::size_t limit = kUserFileLimit);

// Whether `path` is larger than `limit` bytes, logged as ReadBoundedFile does; false when it is
// missing or smaller. For files read by another library (QSettings) that takes the path.
bool FileTooLarge(const std::filesystem::path& path, std::size_t limit);

}  // namespace kx
