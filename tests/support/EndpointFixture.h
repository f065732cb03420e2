#pragma once
// Test support for the endpoint: a certificate set, free ports, and a capture of standard error
// (every log line is copied there). Temporary folders: TempDir in SoftHsmToken.h.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/SoftHsmToken.h"

namespace kx::test {

// Writes KestoRootCA.der/.cer and KestoXHRServer.cer/.key (key encrypted under `passphrase`) into
// `dir` with the openssl command-line tool. Returns false when a command failed.
bool WriteCertificateSet(const std::filesystem::path& dir, const std::string& passphrase);

// A certificate set made once per build tree (under KX_TEST_CACHE_DIR) and shared by every test
// process; made in a temporary folder and renamed into place, so parallel tests never see half.
std::filesystem::path SharedCertificateSet();

// `count` TCP ports on 127.0.0.1 that were free a moment ago.
std::vector<int> FreePorts(int count);

// Holds a listening socket on 127.0.0.1:port while alive.
class PortHolder {
 public:
  explicit PortHolder(int port);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool held() const { return mFd >= 0; }

 private:
  int mFd = -1;
};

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

// Addresses listening on `port` in /proc/net/tcp and tcp6, as "127.0.0.1" or "[::]" style texts.
std::vector<std::string> ListeningAddresses(int port);

}  // namespace kx::test
