#include "tests/support/AgentProcess.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/support/HttpClient.h"

namespace kx::test {

std::string Shell(const std::string& command, int* status) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    const int rc = pclose(pipe);
    if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  return out;
}

std::string OnDisplay(const std::string& display, const std::string& command) {
  std::string out = Shell("DISPLAY=" + display + " " + command + " 2>/dev/null");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void MakePrivateFolders(const std::filesystem::path& base, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::filesystem::create_directories(base / name);
    std::filesystem::permissions(base / name, std::filesystem::perms::owner_all);
  }
}

bool WaitForAgent(int port) {
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto r = Exchange(port, PostRequest(R"({"action":"GetAPIVersion"})"));
    if (r && r->status == 200) return true;
  }
  return false;
}

int StopProcess(pid_t& pid) {
  int status = 0;
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
    pid = -1;
  }
  return status;
}

}  // namespace kx::test
