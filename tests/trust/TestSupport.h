#pragma once
// Helpers of the trust-store and certificate tests: shell commands and file contents. Temporary
// folders, free ports and the capture of standard error come from the shared test support.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/EndpointFixture.h"

namespace kx::trust_test {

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

std::vector<unsigned char> ReadBytes(const std::filesystem::path& path);
std::string ReadText(const std::filesystem::path& path);

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int FreePort() { return kx::test::FreePorts(1).front(); }

}  // namespace kx::trust_test
