#include <cstdlib>
#include <fstream>

#include "tests/support/FaultModule.h"
#include "tests/support/SoftHsmToken.h"

namespace kx::test {

const char* FaultModulePath() { return KX_FAULT_MODULE_PATH; }
const char* PartialFaultModulePath() { return KX_FAULT_PARTIAL_MODULE_PATH; }

namespace {

// The folder of the settings the module reads while it runs (see Control in FaultModule.cpp),
// named in the environment once per process, before a token call can run on another thread.
const std::filesystem::path& ControlDir() {
  static const std::filesystem::path dir = [] {
    std::filesystem::path made = SharedSoftHsmToken().Folder() / "fault-control";
    std::filesystem::create_directories(made);
    setenv(kFaultControlDirVar, made.c_str(), 1);
    return made;
  }();
  return dir;
}

// Replaces a setting whole: written beside and renamed, so a reader sees the old or the new text.
void SetControl(const char* name, const std::string& value) {
  const std::filesystem::path target = ControlDir() / name;
  const std::filesystem::path staged = ControlDir() / (std::string(name) + ".new");
  std::ofstream(staged, std::ios::binary | std::ios::trunc) << value;
  std::filesystem::rename(staged, target);
}

void ClearControl(const char* name) {
  std::error_code ec;
  std::filesystem::remove(ControlDir() / name, ec);
}

}  // namespace

FaultSession::FaultSession() {
  static int counter = 0;
  log_ = SharedSoftHsmToken().Folder() / ("fault-calls-" + std::to_string(++counter) + ".log");
  std::ofstream(log_, std::ios::trunc).flush();
  SetControl(kFaultLogVar, log_.string());
  Clear();
}

FaultSession::~FaultSession() {
  Clear();
  ClearControl(kFaultLogVar);
  std::error_code ec;
  std::filesystem::remove(log_, ec);
}

void FaultSession::SetRules(const std::string& rules) { SetControl(kFaultRulesVar, rules); }
void FaultSession::SetSlots(const std::string& slots) { SetControl(kFaultSlotsVar, slots); }
void FaultSession::SetAttributeGrowth(const std::string& extra) { SetControl(kFaultAttributeGrowVar, extra); }
void FaultSession::SetSignDelay(int milliseconds) { SetControl(kFaultSignDelayVar, std::to_string(milliseconds)); }
void FaultSession::SetTokenAbsent(const std::string& stretch) { SetControl(kFaultAbsentVar, stretch); }
void FaultSession::SetTokenFlags(const std::string& flags) { SetControl(kFaultTokenFlagsVar, flags); }
void FaultSession::SetProtectedPath(const std::string& pad) { SetControl(kFaultProtectedPathVar, pad); }
void FaultSession::SetLatency(const std::string& table) { SetControl(kFaultLatencyVar, table); }

void FaultSession::Clear() {
  for (const char* name : {kFaultSignDelayVar, kFaultAbsentVar, kFaultRulesVar, kFaultSlotsVar, kFaultAttributeGrowVar,
                           kFaultTokenFlagsVar, kFaultProtectedPathVar, kFaultLatencyVar}) {
    ClearControl(name);
  }
}

std::vector<std::string> FaultSession::Calls() const {
  std::vector<std::string> lines;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> FaultSession::CallNames() const {
  std::vector<std::string> names;
  for (const auto& line : Calls()) names.push_back(line.substr(0, line.find(' ')));
  return names;
}

void FaultSession::ClearCalls() { std::ofstream(log_, std::ios::trunc).flush(); }

std::filesystem::path FaultSession::CopyModuleAs(const std::filesystem::path& module, const std::filesystem::path& dir,
                                                 const std::string& name) {
  std::filesystem::path target = dir / name;
  std::filesystem::copy_file(module, target, std::filesystem::copy_options::overwrite_existing);
  return target;
}

}  // namespace kx::test
