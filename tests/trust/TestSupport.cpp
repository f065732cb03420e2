#include "tests/trust/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "base/Settings.h"
#include "service/LocalCertificates.h"

namespace kx::trust_test {

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string SqlDir(const std::filesystem::path& dir) { return Quote("sql:" + dir.string()); }

std::vector<ListedCertificate> ListDatabase(const std::filesystem::path& dir, CommandResult* listing) {
  const auto result = RunCommand("certutil -L -d " + SqlDir(dir));
  std::vector<ListedCertificate> found;
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("KestoXHRService", 0) != 0) continue;
    const auto end = line.find_last_not_of(' ');
    const auto start = line.find_last_of(' ', end);
    const auto nicknameEnd = line.find_last_not_of(' ', start);
    found.push_back({line.substr(0, nicknameEnd + 1), line.substr(start + 1, end - start)});
  }
  if (listing != nullptr) *listing = result;
  return found;
}

void SetTrustWithCertutil(const std::filesystem::path& dir, const std::string& nickname, const std::string& trust) {
  const auto result = RunCommand("certutil -M -d " + SqlDir(dir) + " -n " + Quote(nickname) + " -t " + Quote(trust));
  ASSERT_EQ(result.status, 0) << result.output;
}

void CertificateSetSuite::SetUpTestSuite() {
  sResources = std::make_unique<TempDir>();
  std::string error;
  ASSERT_TRUE(EnsureLocalCertificates(sResources->path(), "m7kq4vzt", error)) << error;
  sRootDer = ReadFileBytes(CertificatePathsIn(sResources->path()).rootDer);
}

void Write(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

}  // namespace kx::trust_test
