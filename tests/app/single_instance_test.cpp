// The agent as a process: one copy per user; a second start ends at once and the first keeps
// its port.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/SingleInstance.h"
#include "tests/support/EndpointFixture.h"
#include "tests/support/HttpClient.h"
#include "tests/support/SoftHsmToken.h"

using namespace std::chrono_literals;

namespace {

// A started agent; killed (SIGTERM) and reaped when dropped.
class Agent {
 public:
  Agent(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    mPid = fork();
    if (mPid == 0) {
      for (const auto& variable : environment) putenv(const_cast<char*>(variable.c_str()));
      std::vector<char*> argv{const_cast<char*>(KX_AGENT_PATH)};
      for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      execv(KX_AGENT_PATH, argv.data());
      _exit(127);
    }
  }
  ~Agent() {
    if (mPid > 0 && !mReaped) {
      kill(mPid, SIGTERM);
      Wait(10s);
    }
  }
  // The exit status, or -1 when still running after `limit`.
  int Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(mPid, &status, WNOHANG) == mPid) {
        mReaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  pid_t mPid = -1;
  bool mReaped = false;
};

bool Answers(int port) {
  const auto response = kx::test::Exchange(port, kx::test::PostRequest(R"({"action":"GetAPIVersion"})"));
  return response && response->status == 200;
}

TEST(SingleInstance, SecondStartEndsAndTheFirstKeepsItsPortAndServesHeadless) {
  kx::test::TempDir dir;
  ASSERT_TRUE(kx::test::WriteCertificateSet(dir.path(), "m7kq4vzt"));
  std::filesystem::create_directories(dir.path() / "runtime");
  std::filesystem::permissions(dir.path() / "runtime", std::filesystem::perms::owner_all);
  const std::vector<std::string> environment = {"XDG_RUNTIME_DIR=" + (dir.path() / "runtime").string(),
                                                "HOME=" + dir.path().string(),
                                                "XDG_CONFIG_HOME=" + (dir.path() / "config").string()};
  const auto ports = kx::test::FreePorts(2);
  Agent first({"--headless", "--no-trust", "--resources", dir.path().string(), "--ports", std::to_string(ports[0])},
              environment);
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    std::this_thread::sleep_for(50ms);
    up = Answers(ports[0]);
  }
  ASSERT_TRUE(up);
  EXPECT_FALSE(std::filesystem::is_empty(dir.path() / "runtime"));  // the lock

  Agent second({"--headless", "--no-trust", "--resources", dir.path().string(), "--ports",
                std::to_string(ports[0]) + "," + std::to_string(ports[1])},
               environment);
  EXPECT_EQ(second.Wait(5s), 0);
  EXPECT_FALSE(Answers(ports[1]));
  EXPECT_TRUE(Answers(ports[0]));
  EXPECT_EQ(first.Wait(200ms), -1);  // still running

  // Without a display every dialog ends unconfirmed: ShowGR answers 0x1 at once.
  const auto showGr = kx::test::Exchange(ports[0], kx::test::PostRequest(R"({"action":"ShowGR"})"));
  ASSERT_TRUE(showGr.has_value());
  EXPECT_NE(showGr->body.find(R"("error_code":"0x1")"), std::string::npos) << showGr->body;
}

TEST(SingleInstance, LockIsHeldUntilReleasedAndFallsBackToTheTempFolder) {
  kx::test::TempDir dir;
  const auto path = dir.path() / "agent.lock";
  {
    kx::SingleInstanceLock one;
    kx::SingleInstanceLock two;
    EXPECT_EQ(one.Acquire(path), kx::SingleInstanceLock::Result::Acquired);
    EXPECT_EQ(two.Acquire(path), kx::SingleInstanceLock::Result::HeldElsewhere);
  }
  kx::SingleInstanceLock again;
  EXPECT_EQ(again.Acquire(path), kx::SingleInstanceLock::Result::Acquired);

  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string keep = saved ? saved : "";
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(kx::SingleInstanceLockPath().parent_path(), std::filesystem::temp_directory_path());
  setenv("XDG_RUNTIME_DIR", (dir.path() / "missing").c_str(), 1);
  EXPECT_EQ(kx::SingleInstanceLockPath().parent_path(), std::filesystem::temp_directory_path());
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(kx::SingleInstanceLockPath().parent_path(), dir.path());
  // One lock per home: another home is another profile.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const auto mine = kx::SingleInstanceLockPath();
  EXPECT_EQ(kx::SingleInstanceLockPath(), mine);
  setenv("HOME", (dir.path() / "other-home").c_str(), 1);
  EXPECT_NE(kx::SingleInstanceLockPath(), mine);
  setenv("HOME", home.c_str(), 1);
  if (saved) {
    setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
