#pragma once
// Helpers of the trust-store and certificate tests: shell commands and file contents. Temporary
// folders, free ports and the capture of standard error come from the shared test support.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/EndpointFixture.h"
#include "tests/support/FileContents.h"

namespace kx::trust_test {

using kx::test::ReadFileBytes;
using kx::test::ReadFileText;
using kx::test::StderrCapture;
using kx::test::TempDir;

struct CommandResult {
  int status = -1;     // exit status, -1 when the command could not run
  std::string output;  // standard output and standard error
};

// Runs `command` with /bin/sh.
CommandResult RunCommand(const std::string& command);

// Quotes `text` for /bin/sh.
std::string Quote(const std::string& text);

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int FreePort() { return kx::test::FreePorts(1).front(); }

// ---- NSS databases, made and read with certutil ----

// The database folder `dir` as certutil's -d argument, quoted for /bin/sh.
std::string SqlDir(const std::filesystem::path& dir);

// A certificate of ours in a database: nickname and trust as `certutil -L` shows them ("C,,").
struct ListedCertificate {
  std::string nickname;
  std::string trust;
};

// The certificates whose nickname starts with "KestoXHRService" in `certutil -L` of `dir`;
// `listing`, when given, gets certutil's own result.
std::vector<ListedCertificate> ListDatabase(const std::filesystem::path& dir, CommandResult* listing = nullptr);

// Gives the certificate `nickname` in `dir` the trust `trust` with certutil -M (fails the test
// when certutil fails).
void SetTrustWithCertutil(const std::filesystem::path& dir, const std::string& nickname, const std::string& trust);

// A suite with one certificate set of the agent, made for the whole suite in a temporary folder.
class CertificateSetSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite() { sResources.reset(); }

  static inline std::unique_ptr<TempDir> sResources;
  static inline std::vector<unsigned char> sRootDer;  // the root certificate, DER
};

// Writes `text` to `file`, making its folders first.
void Write(const std::filesystem::path& file, const std::string& text);

}  // namespace kx::trust_test
