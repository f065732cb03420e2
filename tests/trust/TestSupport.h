#pragma once
// Helpers of the trust-store and certificate tests: temporary folders, shell commands, free ports
// and a capture of standard error (every log line is copied there).
#include <filesystem>
#include <string>
#include <vector>

namespace kx::trust_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return mPath; }

 private:
  std::filesystem::path mPath;
};

struct CommandResult {
  int status = -1;     // exit status, -1 when the command could not run
  std::string output;  // standard output and standard error
};

// Runs `command` with /bin/sh.
CommandResult RunCommand(const std::string& command);

// Quotes `text` for /bin/sh.
std::string Quote(const std::string& text);

std::vector<unsigned char> ReadBytes(const std::filesystem::path& path);
std::string ReadText(const std::filesystem::path& path);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// Redirects standard error to a file while alive; text() returns what was written so far.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string text() const;

 private:
  int mSaved = -1;
  std::filesystem::path mFile;
};

}  // namespace kx::trust_test
