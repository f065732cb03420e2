#include "tests/support/AgentProcess.h"

#include <grp.h>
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

AgentRun::AgentRun(const char* program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment, int endSignal, uid_t user)
    : mEndSignal(endSignal) {
  mPid = fork();
  if (mPid == 0) {
    for (const auto& variable : environment) putenv(const_cast<char*>(variable.c_str()));
    if (user != getuid() &&
        (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0)) {
      _exit(126);
    }
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(program, argv.data());
    _exit(127);
  }
}

AgentRun::~AgentRun() {
  if (mPid <= 0 || mReaped) return;
  kill(mPid, mEndSignal);
  if (mEndSignal != SIGKILL && Wait(std::chrono::seconds(10)) != -1) return;
  if (mEndSignal != SIGKILL) kill(mPid, SIGKILL);
  waitpid(mPid, nullptr, 0);
}

int AgentRun::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    int status = 0;
    if (waitpid(mPid, &status, WNOHANG) == mPid) {
      mReaped = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}

}  // namespace kx::test
