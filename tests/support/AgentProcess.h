#pragma once
// The agent binary run as a process of its own, as the tests of the program as a whole start it:
// private folders for its user, waiting until it answers, stopping it, and the shell commands the
// tests check its effects with.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace kx::test {

// Runs `command` with /bin/sh; what it wrote to standard output. `status`, when given, gets its
// exit status (-1 when it did not exit normally).
std::string Shell(const std::string& command, int* status = nullptr);

// Runs `command` on the X display `display` (its standard error dropped); its standard output
// without trailing spaces and line ends.
std::string OnDisplay(const std::string& display, const std::string& command);

// Makes the folders `base`/`name` that only their owner may use (a home, XDG folders ...).
void MakePrivateFolders(const std::filesystem::path& base, std::initializer_list<const char*> names);

// Asks the agent on `port` for GetAPIVersion (plain HTTP) until it answers with status 200, for
// 10 seconds at most; whether it did.
bool WaitForAgent(int port);

// Sends SIGTERM to the process `pid` (when it is above 0), waits for it to end and sets `pid` to
// -1; its wait status (0 when there was no process).
int StopProcess(pid_t& pid);

// A program (the agent) started with `arguments`, `environment` added to this process's, as
// `user`; when dropped it is sent `endSignal` (SIGTERM waits up to 10 s, SIGKILL at once) and
// reaped.
class AgentRun {
 public:
  AgentRun(const char* program, const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
           int endSignal, uid_t user = getuid());
  ~AgentRun();
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  pid_t pid() const { return mPid; }
  // The exit status (128 + signal when killed), or -1 when still running after `limit`.
  int Wait(std::chrono::milliseconds limit);

 private:
  pid_t mPid = -1;
  int mEndSignal;
  bool mReaped = false;
};

}  // namespace kx::test
