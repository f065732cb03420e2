#include "app/ModuleProbe.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/UniqueFd.h"
#include "base/UserHome.h"
#include "token/Cryptoki.h"
#include "token/Pkcs11Module.h"

namespace kx {
namespace {

using json = nlohmann::json;

constexpr auto kModuleProbeTimeout = std::chrono::seconds(20);
// The module check's child writes its report to this descriptor, up to this many bytes.
constexpr int kProbeReportFd = 3;
constexpr std::size_t kProbeAnswerLimit = 1024 * 1024;

std::string Trimmed(const unsigned char* text, std::size_t size) {
  std::string value(reinterpret_cast<const char*>(text), size);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\0')) value.pop_back();
  return value;
}

std::string SignalName(int signal) {
  const char* name = sigabbrev_np(signal);
  return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

// Why `report`, the child's "result" line, is not what RunModuleProbe writes, or empty when it is.
std::string ReportProblem(const json& report) {
  if (!report.is_object()) return "it is not a JSON object";
  if (!report.contains("loads") || !report["loads"].is_boolean()) return "\"loads\" is not true or false";
  for (const char* key : {"problem", "manufacturer", "library_description", "library_version", "cryptoki_version"}) {
    if (report.contains(key) && !report[key].is_string()) return std::string("\"") + key + "\" is not a string";
  }
  if (report.contains("problem")) return {};
  if (!report.contains("slots") || !report["slots"].is_array()) return "\"slots\" is not a list";
  for (const auto& slot : report["slots"]) {
    if (!slot.is_object() || !slot.contains("slot") || !slot["slot"].is_number_unsigned()) {
      return "a slot has no slot number";
    }
    for (const char* key : {"label", "model", "error"}) {
      if (slot.contains(key) && !slot[key].is_string()) return std::string("a slot's \"") + key + "\" is not a string";
    }
  }
  return {};
}

}  // namespace

// Standard output and error of the child go to /dev/null: what a module prints is not part of the
// report. The report is read up to kProbeAnswerLimit and checked member by member; the child's end
// is its exit, not the end of the pipe, which a process the module started may keep open.
namespace {

// A folder of its own for a module check: the module sees it as its home, so that a module that
// makes its store on first load (the TPM module's ~/.tpm2_pkcs11) makes it there, not in the
// user's home. Removed, with whatever the module put there, when the check ends.
class ProbeHome {
 public:
  ProbeHome() {
    std::string name = (std::filesystem::temp_directory_path() / "kx-probe-XXXXXX").string();
    if (::mkdtemp(name.data()) != nullptr) mDir = name;
  }
  ~ProbeHome() {
    std::error_code ec;
    if (!mDir.empty()) std::filesystem::remove_all(mDir, ec);
  }
  ProbeHome(const ProbeHome&) = delete;
  ProbeHome& operator=(const ProbeHome&) = delete;

  // The child's environment: this one with HOME and the XDG folders there; the stores the user
  // already has stay in use (SoftHSM's user configuration, the TPM module's store), so the check
  // still sees their tokens. Made before the fork: the child only executes.
  std::vector<std::string> Environment() const {
    std::vector<std::string> out;
    const std::vector<std::string> replaced = {
        "HOME",           "XDG_CONFIG_HOME", "XDG_DATA_HOME",    "XDG_CACHE_HOME",
        "XDG_STATE_HOME", "SOFTHSM2_CONF",   "TPM2_PKCS11_STORE"};
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::string_view name = text.substr(0, text.find('='));
      if (mDir.empty() || std::find(replaced.begin(), replaced.end(), name) == replaced.end()) out.emplace_back(text);
    }
    if (mDir.empty()) return out;
    const std::filesystem::path home = UserHomeDir();
    std::error_code ec;
    const std::filesystem::path softHsmConf = home / ".config/softhsm2/softhsm2.conf";
    if (const char* conf = std::getenv("SOFTHSM2_CONF"); conf != nullptr) {
      out.push_back(std::string("SOFTHSM2_CONF=") + conf);
    } else if (std::filesystem::exists(softHsmConf, ec)) {
      out.push_back("SOFTHSM2_CONF=" + softHsmConf.string());
    }
    const std::filesystem::path tpmStore = home / ".tpm2_pkcs11";
    if (const char* store = std::getenv("TPM2_PKCS11_STORE"); store != nullptr) {
      out.push_back(std::string("TPM2_PKCS11_STORE=") + store);
    } else {
      out.push_back("TPM2_PKCS11_STORE=" + (std::filesystem::exists(tpmStore, ec) ? tpmStore : mDir).string());
    }
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
      out.push_back(std::string(name) + "=" + mDir.string());
    return out;
  }

 private:
  std::filesystem::path mDir;
};

}  // namespace

json ProbeModuleInChild(const std::string& modulePath, std::string& failure) {
  const ProbeHome probeHome;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    failure = "the module check cannot start its child process: " + ec.message();
    return nullptr;
  }
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) {
    failure = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  const UniqueFd readEnd(channel[0]);
  UniqueFd writeEnd(channel[1]);
  std::vector<std::string> environmentText = probeHome.Environment();
  std::vector<char*> environment;
  for (std::string& entry : environmentText) environment.push_back(entry.data());
  environment.push_back(nullptr);
  std::string selfText = self.string();
  std::string flag = "--probe-module";
  std::string moduleText = modulePath;
  std::vector<char*> arguments = {selfText.data(), flag.data(), moduleText.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) {
    failure = std::string("fork: ") + std::strerror(errno);
    return nullptr;
  }
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    if (channel[1] == kProbeReportFd) {
      ::fcntl(kProbeReportFd, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
    } else {
      ::dup2(channel[1], kProbeReportFd);
    }
    ::execve(self.c_str(), arguments.data(), environment.data());
    ::_exit(127);
  }
  writeEnd.reset();
  ::fcntl(channel[0], F_SETFL, ::fcntl(channel[0], F_GETFL) | O_NONBLOCK);

  std::string text;
  bool tooLarge = false;
  // Reads what is in the pipe now; false once nothing more can come or the limit is passed.
  auto drain = [&] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(channel[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 && errno == EAGAIN;
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.size() > kProbeAnswerLimit) {
        tooLarge = true;
        return false;
      }
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + kModuleProbeTimeout;
  bool timedOut = false;
  bool ended = false;
  int status = 0;
  bool pipeOpen = true;
  while (!tooLarge) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (pipeOpen) pipeOpen = drain();
    if (ended || tooLarge) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    // Woken by the report, else every 50 ms to see whether the child has ended.
    pollfd p{channel[0], POLLIN, 0};
    const int waitMs = static_cast<int>(std::min<long long>(left.count(), 50));
    if (!pipeOpen || ::poll(&p, 1, waitMs) < 0) ::usleep(static_cast<useconds_t>(waitMs) * 1000);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }

  std::string lastStep;
  std::string result;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("step ", 0) == 0) lastStep = line.substr(5);
    if (line.rfind("result ", 0) == 0) result = line.substr(7);
  }
  if (tooLarge) {
    failure = "the module check answered more than " + std::to_string(kProbeAnswerLimit) + " bytes" +
              (lastStep.empty() ? "" : " (in " + lastStep + ")");
    return nullptr;
  }
  if (timedOut) {
    failure = "the module did not answer within " + std::to_string(kModuleProbeTimeout.count()) + " s" +
              (lastStep.empty() ? "" : " (in " + lastStep + ")");
    return nullptr;
  }
  if (WIFSIGNALED(status)) {
    failure =
        "the module crashed" + (lastStep.empty() ? "" : " in " + lastStep) + " (" + SignalName(WTERMSIG(status)) + ")";
    return nullptr;
  }
  if (result.empty()) {
    failure = "the module check gave no report (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    return nullptr;
  }
  json report = json::parse(result, nullptr, false);
  if (const std::string why = ReportProblem(report); !why.empty()) {
    failure = "the module check gave a broken answer (" + why + ")";
    return nullptr;
  }
  return report;
}

int RunModuleProbe(const std::string& modulePath) {
  if (::fcntl(kProbeReportFd, F_GETFD) < 0) {
    std::cerr << "--probe-module writes its report to file descriptor " << kProbeReportFd << ", which is not open\n";
    return 2;
  }
  ::fcntl(kProbeReportFd, F_SETFD, FD_CLOEXEC);  // not passed on to programs a module starts
  // Each line is written before the next call into the module, so a crash shows where it was.
  auto put = [](const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(kProbeReportFd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  };
  auto step = [&put](const char* name) { put(std::string("step ") + name + "\n"); };
  json report = {{"loads", false}};
  auto finish = [&report, &put](int status) {
    put("result " + report.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    return status;
  };
  step("dlopen");
  std::string reason;
  p11::Library library = p11::Library::Open(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL, reason);
  if (!library) {
    report["problem"] = "does not load: " + (reason.empty() ? std::string("unknown error") : reason);
    return finish(1);
  }
  report["loads"] = true;
  auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(library.Symbol("C_GetFunctionList"));
  // Never unloaded: the check ends with its process, and a module's threads may outlive C_Finalize.
  library.KeepMapped();
  if (getFunctionList == nullptr) {
    report["problem"] = "has no C_GetFunctionList: not a PKCS#11 module";
    return finish(1);
  }
  step("C_GetFunctionList");
  CK_FUNCTION_LIST_PTR functions = nullptr;
  if (CK_RV rv = getFunctionList(&functions); rv != 0 || functions == nullptr) {
    report["problem"] = "C_GetFunctionList failed (" + std::to_string(rv) + ")";
    return finish(1);
  }
  auto hex = [](CK_RV rv) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%lX", rv);
    return std::string(text);
  };
  step("C_Initialize");
  if (CK_RV rv = functions->C_Initialize(nullptr); rv != 0 && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    report["problem"] = "C_Initialize answered " + hex(rv);
    return finish(1);
  }
  step("C_GetInfo");
  CK_INFO info{};
  if (CK_RV rv = functions->C_GetInfo(&info); rv != 0) {
    report["problem"] = "C_GetInfo answered " + hex(rv);
    functions->C_Finalize(nullptr);
    return finish(1);
  }
  report["manufacturer"] = Trimmed(info.manufacturerID, sizeof info.manufacturerID);
  report["library_description"] = Trimmed(info.libraryDescription, sizeof info.libraryDescription);
  report["library_version"] =
      std::to_string(info.libraryVersion.major) + "." + std::to_string(info.libraryVersion.minor);
  report["cryptoki_version"] =
      std::to_string(info.cryptokiVersion.major) + "." + std::to_string(info.cryptokiVersion.minor);
  step("C_GetSlotList");
  CK_ULONG count = 0;
  std::vector<CK_SLOT_ID> slots;
  CK_RV rv = functions->C_GetSlotList(CK_TRUE, nullptr, &count);
  if (rv == 0 && count > 0) {
    slots.resize(count);
    rv = functions->C_GetSlotList(CK_TRUE, slots.data(), &count);
    slots.resize(count);
  }
  if (rv != 0) {
    report["problem"] = "C_GetSlotList answered " + hex(rv);
    functions->C_Finalize(nullptr);
    return finish(1);
  }
  json list = json::array();
  step("C_GetTokenInfo");
  for (const CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO token{};
    json entry = {{"slot", slot}};
    if (CK_RV tokenRv = functions->C_GetTokenInfo(slot, &token); tokenRv == 0) {
      entry["label"] = Trimmed(token.label, sizeof token.label);
      entry["model"] = Trimmed(token.model, sizeof token.model);
    } else {
      entry["error"] = "C_GetTokenInfo answered " + hex(tokenRv);
    }
    list.push_back(std::move(entry));
  }
  report["slots"] = std::move(list);
  step("C_Finalize");
  functions->C_Finalize(nullptr);
  return finish(0);
}

}  // namespace kx
