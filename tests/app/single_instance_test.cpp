// The agent as a process: one copy per user; a second start ends at once and the first keeps
// its port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/SingleInstance.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/EndpointFixture.h"
#include "tests/support/HttpClient.h"
#include "tests/support/SoftHsmToken.h"

using namespace std::chrono_literals;

namespace {

// A started agent; ended (SIGTERM) and reaped when dropped.
class Agent : public kx::test::AgentRun {
 public:
  Agent(const std::vector<std::string>& arguments, const std::vector<std::string>& environment)
      : AgentRun(KX_AGENT_PATH, arguments, environment, SIGTERM) {}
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

// Sets environment variables for the life of the object, and puts back what was there.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (auto it = mSaved.rbegin(); it != mSaved.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  // Sets `name` to `value`; null unsets it.
  void Set(const std::string& name, const char* value) {
    const char* old = std::getenv(name.c_str());
    mSaved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> mSaved;
};

TEST(SingleInstance, LockIsHeldUntilReleasedAndFallsBackToAPrivateFolder) {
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

  ScopedEnvironment environment;
  environment.Set("XDG_CACHE_HOME", nullptr);
  environment.Set("XDG_RUNTIME_DIR", nullptr);
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  EXPECT_EQ(kx::SingleInstanceLockPath().parent_path(), std::filesystem::path(home) / ".cache/KestoXHRService");
  environment.Set("XDG_CACHE_HOME", (dir.path() / "cache").c_str());
  EXPECT_EQ(kx::SingleInstanceLockPath().parent_path(), dir.path() / "cache/KestoXHRService");
  environment.Set("XDG_RUNTIME_DIR", (dir.path() / "missing").c_str());
  EXPECT_EQ(kx::SingleInstanceLockPath().parent_path(), dir.path() / "cache/KestoXHRService");
  environment.Set("XDG_RUNTIME_DIR", dir.path().c_str());
  EXPECT_EQ(kx::SingleInstanceLockPath().parent_path(), dir.path());
  // One lock per home: another home is another profile.
  const auto mine = kx::SingleInstanceLockPath();
  EXPECT_EQ(kx::SingleInstanceLockPath(), mine);
  environment.Set("HOME", (dir.path() / "other-home").c_str());
  EXPECT_NE(kx::SingleInstanceLockPath(), mine);
}

constexpr uid_t kNobody = 65534;

// A process of user `nobody` that holds an exclusive lock on `path` (made by it) until dropped.
class ForeignLockHolder {
 public:
  explicit ForeignLockHolder(const std::filesystem::path& path) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(mRelease) != 0) return;
    mPid = fork();
    if (mPid == 0) {
      close(ready[0]);
      close(mRelease[1]);
      if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) _exit(1);
      const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
      if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(2);
      char ok = 1;
      if (write(ready[1], &ok, 1) != 1) _exit(3);
      char done;
      [[maybe_unused]] const ssize_t ignored = read(mRelease[0], &done, 1);  // until the parent closes it
      _exit(0);
    }
    close(ready[1]);
    close(mRelease[0]);
    char ok = 0;
    mHolding = read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
  }
  ~ForeignLockHolder() {
    close(mRelease[1]);
    if (mPid > 0) waitpid(mPid, nullptr, 0);
  }
  ForeignLockHolder(const ForeignLockHolder&) = delete;
  ForeignLockHolder& operator=(const ForeignLockHolder&) = delete;
  bool holding() const { return mHolding; }

 private:
  pid_t mPid = -1;
  int mRelease[2] = {-1, -1};
  bool mHolding = false;
};

unsigned ModeOf(const std::filesystem::path& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? static_cast<unsigned>(info.st_mode & 07777) : 0u;
}

// Without XDG_RUNTIME_DIR, another user who holds the lock file's name in the temp folder first
// (the name was predictable: /tmp/KestoXHRService-<uid>-<FNV-1a of $HOME>.lock) no longer keeps the
// agent from starting: the lock is in a folder of the user's own, made 0700 whatever the umask. A
// folder there that is not the user's private one is not used.
TEST(SingleInstance, WithoutARuntimeFolderNoOtherUserCanTakeTheLock) {
  kx::test::TempDir dir;
  ScopedEnvironment environment;
  environment.Set("XDG_RUNTIME_DIR", nullptr);
  environment.Set("HOME", "/kx-lock-test-home");
  const std::filesystem::path oldName = std::filesystem::temp_directory_path() /
                                        ("KestoXHRService-" + std::to_string(getuid()) + "-7902965d7704e4ba.lock");
  std::filesystem::remove(oldName);
  ForeignLockHolder foreign(oldName);
  ASSERT_TRUE(foreign.holding());
  const mode_t umaskBefore = umask(002);

  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& folder)> prepare;  // the lock's folder, before
    kx::SingleInstanceLock::Result expected;
  };
  const Case cases[] = {
      {"folder absent", [](const auto&) {}, kx::SingleInstanceLock::Result::Acquired},
      {"the user's 0700 folder",
       [](const auto& folder) {
         std::filesystem::create_directories(folder);
         chmod(folder.parent_path().c_str(), 0700);
         chmod(folder.c_str(), 0700);
       },
       kx::SingleInstanceLock::Result::Acquired},
      {"the user's folder, writable by all",
       [](const auto& folder) {
         std::filesystem::create_directories(folder);
         chmod(folder.c_str(), 0777);
       },
       kx::SingleInstanceLock::Result::Unavailable},
      {"a folder of another user",
       [](const auto& folder) {
         std::filesystem::create_directories(folder);
         chmod(folder.c_str(), 0700);
         ASSERT_EQ(chown(folder.c_str(), kNobody, kNobody), 0);
       },
       kx::SingleInstanceLock::Result::Unavailable},
      {"a symbolic link to a folder",
       [](const auto& folder) {
         std::filesystem::create_directories(folder.parent_path() / "elsewhere");
         chmod((folder.parent_path() / "elsewhere").c_str(), 0700);
         std::filesystem::create_directory_symlink("elsewhere", folder);
       },
       kx::SingleInstanceLock::Result::Unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cache = dir.path() / c.name;
    environment.Set("XDG_CACHE_HOME", cache.c_str());
    const auto folder = cache / "KestoXHRService";
    c.prepare(folder);
    const auto path = kx::SingleInstanceLockPath();
    EXPECT_EQ(path.parent_path(), folder);
    kx::SingleInstanceLock lock;
    EXPECT_EQ(lock.Acquire(path), c.expected);
    if (c.expected == kx::SingleInstanceLock::Result::Acquired) {
      EXPECT_EQ(ModeOf(cache), 0700u);
      EXPECT_EQ(ModeOf(folder), 0700u);
      EXPECT_EQ(ModeOf(path), 0600u);
    } else {
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
  umask(umaskBefore);
  std::filesystem::remove(oldName);
}

}  // namespace
