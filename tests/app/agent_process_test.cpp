// The agent binary as a process, seen from outside: the kernel's view of a running headless agent,
// and how long it takes to end.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/AgentProcess.h"
#include "tests/support/EndpointFixture.h"
#include "tests/support/FaultModule.h"
#include "tests/support/FileContents.h"
#include "tests/support/HttpClient.h"
#include "tests/support/SoftHsmToken.h"

using namespace std::chrono_literals;

namespace {

constexpr uid_t kNobody = 65534;

// A started agent, run as `user` with `environment` added to this process's; killed (SIGKILL) and
// reaped when dropped.
class Agent {
 public:
  Agent(const std::vector<std::string>& arguments, const std::vector<std::string>& environment, uid_t user = getuid()) {
    mPid = fork();
    if (mPid == 0) {
      for (const auto& variable : environment) putenv(const_cast<char*>(variable.c_str()));
      if (user != getuid() &&
          (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0)) {
        _exit(126);
      }
      std::vector<char*> argv{const_cast<char*>(KX_AGENT_PATH)};
      for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      execv(KX_AGENT_PATH, argv.data());
      _exit(127);
    }
  }
  ~Agent() {
    if (mPid > 0 && !mReaped) {
      kill(mPid, SIGKILL);
      waitpid(mPid, nullptr, 0);
    }
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  pid_t pid() const { return mPid; }
  // The exit status (128 + signal when killed), or -1 when still running after `limit`.
  int Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      int status = 0;
      if (waitpid(mPid, &status, WNOHANG) == mPid) {
        mReaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
  }

 private:
  pid_t mPid = -1;
  bool mReaped = false;
};

// Whether something listens on 127.0.0.1:`port` within 10 seconds.
bool Listens(int port) {
  for (int i = 0; i < 200; ++i) {
    if (!kx::test::ListeningAddresses(port).empty()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The line of /proc/PID/limits that starts with `name`, spaces squeezed.
std::string LimitsLine(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) != 0) continue;
    std::istringstream words(line);
    std::string word, squeezed;
    while (words >> word) squeezed += (squeezed.empty() ? "" : " ") + word;
    return squeezed;
  }
  return {};
}

// The running agent of an ordinary user (`nobody`), started with a core limit it may raise as it
// likes, is not dumpable — the kernel then gives its /proc files to root instead of its user —
// and its core limit is 0.
TEST(AgentProcess, RunsUndumpableWithoutCoreFiles) {
  kx::test::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  const auto home = dir.path() / "home";
  for (const char* folder : {"", "run", "config", "resources"}) {
    std::filesystem::create_directories(home / folder);
    std::filesystem::permissions(home / folder, std::filesystem::perms::owner_all);
    ASSERT_EQ(chown((home / folder).c_str(), kNobody, kNobody), 0);
  }
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  rlimit saved{};
  getrlimit(RLIMIT_CORE, &saved);
  setrlimit(RLIMIT_CORE, &unlimited);  // inherited by the agent
  const int port = kx::test::FreePorts(1)[0];
  Agent agent(
      {"--headless", "--no-trust", "--resources", (home / "resources").string(), "--ports", std::to_string(port)},
      {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
       "XDG_CONFIG_HOME=" + (home / "config").string()},
      kNobody);
  setrlimit(RLIMIT_CORE, &saved);
  ASSERT_TRUE(Listens(port));

  struct stat status {};
  ASSERT_EQ(stat(("/proc/" + std::to_string(agent.pid()) + "/status").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u) << "the agent's /proc files belong to its user: it is dumpable";
  EXPECT_EQ(LimitsLine(agent.pid(), "Max core file size"), "Max core file size 0 0 bytes");
  kill(agent.pid(), SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);
}

std::future<std::optional<kx::test::HttpResponse>> Send(int port, const nlohmann::json& request) {
  return std::async(std::launch::async,
                    [port, body = request.dump()] { return kx::test::Exchange(port, kx::test::PostRequest(body)); });
}

std::string ErrorCode(const std::optional<kx::test::HttpResponse>& response) {
  if (!response || response->status != 200) return "no answer";
  const auto envelope = nlohmann::json::parse(response->body, nullptr, false);
  return envelope.is_object() ? envelope.value("error_code", "none") : "not JSON";
}

// A token call that never returns (every C_Sign of the module held for a minute) does not hold the
// agent: SIGTERM ends it within 3 seconds while the call is in flight.
TEST(AgentProcess, EndsWithinThreeSecondsOfSigtermWhileATokenCallHangs) {
  kx::test::SoftHsmToken& token = kx::test::SharedSoftHsmToken();  // SOFTHSM2_CONF for the agent
  kx::test::TempDir dir;
  kx::test::MakePrivateFolders(dir.path(), {"run", "config", "resources"});
  std::ofstream(dir.path() / "resources/KestoXHRService.json")
      << nlohmann::json{{"modules", {{"eToken", kx::test::FaultModulePath()}}}}.dump();
  const auto log = dir.path() / "calls.log";
  const int port = kx::test::FreePorts(1)[0];
  Agent agent(
      {"--headless", "--no-trust", "--resources", (dir.path() / "resources").string(), "--ports", std::to_string(port)},
      {"HOME=" + dir.path().string(), "XDG_RUNTIME_DIR=" + (dir.path() / "run").string(),
       "XDG_CONFIG_HOME=" + (dir.path() / "config").string(), std::string(kx::test::kFaultSignDelayVar) + "=60000",
       std::string(kx::test::kFaultLogVar) + "=" + log.string()});
  ASSERT_TRUE(kx::test::WaitForAgent(port));
  ASSERT_EQ(ErrorCode(Send(port, {{"action", "LoadLib"}, {"data", {{"model", "eToken"}}}}).get()), "0");
  ASSERT_EQ(ErrorCode(Send(port, {{"action", "CheckPassword"}, {"data", {{"password", token.UserPin()}}}}).get()), "0");
  // A certificate request is signed on the token, with no dialog: its C_Sign is held.
  auto hung = Send(port, {{"action", "createPKCS10"}, {"data", {{"commonName", "Hung Request"}, {"keyLength", 1024}}}});
  bool signing = false;
  for (int i = 0; i < 200 && !signing; ++i) {
    std::this_thread::sleep_for(50ms);
    signing = kx::test::ReadFileText(log).find("C_SignInit") != std::string::npos;
  }
  ASSERT_TRUE(signing) << kx::test::ReadFileText(log);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(hung.wait_for(0s), std::future_status::timeout);

  const auto asked = std::chrono::steady_clock::now();
  kill(agent.pid(), SIGTERM);
  EXPECT_EQ(agent.Wait(3s), 0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  EXPECT_LT(took, 3s) << took.count() << " ms";
}

}  // namespace
