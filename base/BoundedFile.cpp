#include "base/BoundedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/ServiceLog.h"
#include "base/UniqueFd.h"

namespace kx {
namespace {

std::string TooLargeText(const std::filesystem::path& path, std::size_t limit) {
  return path.string() + " is larger than the limit of " + std::to_string(limit) + " bytes and is not read";
}

void LogTooLarge(const std::filesystem::path& path, std::size_t limit) {
  ServiceLog(LOG_ERR, "File %s is larger than the limit of %zu bytes; it is not read.", path.c_str(), limit);
}

}  // namespace

FileRead ReadBoundedFile(const std::filesystem::path& path, std::size_t limit, std::string& text, std::string* error) {
  text.clear();
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    const int code = errno;
    if (error != nullptr) *error = "cannot read " + path.string() + ": " + std::strerror(code);
    return code == ENOENT ? FileRead::kMissing : FileRead::kUnreadable;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > limit) {
    LogTooLarge(path, limit);
    if (error != nullptr) *error = TooLargeText(path, limit);
    return FileRead::kTooLarge;
  }
  // The size may change while it is read (or the file be no regular file): read one byte past the
  // limit at most.
  char buffer[16384];
  for (;;) {
    const std::size_t want = std::min(sizeof buffer, limit + 1 - text.size());
    const ssize_t got = ::read(file.get(), buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int code = errno;
      text.clear();
      if (error != nullptr) *error = "cannot read " + path.string() + ": " + std::strerror(code);
      return FileRead::kUnreadable;
    }
    if (got == 0) return FileRead::kOk;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > limit) {
      text.clear();
      LogTooLarge(path, limit);
      if (error != nullptr) *error = TooLargeText(path, limit);
      return FileRead::kTooLarge;
    }
  }
}

std::string ReadWholeFile(const std::filesystem::path& path, std::size_t limit) {
  std::string text;
  ReadBoundedFile(path, limit, text);
  return text;
}

std::vector<unsigned char> ReadWholeFileBytes(const std::filesystem::path& path, std::size_t limit) {
  const std::string text = ReadWholeFile(path, limit);
  return {text.begin(), text.end()};
}

bool FileTooLarge(const std::filesystem::path& path, std::size_t limit) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size <= limit) return false;
  LogTooLarge(path, limit);
  return true;
}

}  // namespace kx
