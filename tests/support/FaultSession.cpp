#include <cstdlib>
#include <fstream>

#include "tests/support/FaultModule.h"
#include "tests/support/SoftHsmToken.h"

namespace kx::test {

const char* FaultModulePath() { return KX_FAULT_MODULE_PATH; }
const char* PartialFaultModulePath() { return KX_FAULT_PARTIAL_MODULE_PATH; }

FaultSession::FaultSession() {
  static int counter = 0;
  log_ = SharedSoftHsmToken().Folder() / ("fault-calls-" + std::to_string(++counter) + ".log");
  std::ofstream(log_, std::ios::trunc).flush();
  setenv(kFaultLogVar, log_.c_str(), 1);
  Clear();
}

FaultSession::~FaultSession() {
  Clear();
  unsetenv(kFaultLogVar);
  std::error_code ec;
  std::filesystem::remove(log_, ec);
}

void FaultSession::SetRules(const std::string& rules) { setenv(kFaultRulesVar, rules.c_str(), 1); }
void FaultSession::SetSlots(const std::string& slots) { setenv(kFaultSlotsVar, slots.c_str(), 1); }

void FaultSession::SetAttributeGrowth(const std::string& extra) {
  setenv(kFaultAttributeGrowVar, extra.c_str(), 1);
}

void FaultSession::SetSignDelay(int milliseconds) {
  setenv(kFaultSignDelayVar, std::to_string(milliseconds).c_str(), 1);
}

void FaultSession::SetTokenAbsent(const std::string& stretch) { setenv(kFaultAbsentVar, stretch.c_str(), 1); }

void FaultSession::Clear() {
  unsetenv(kFaultSignDelayVar);
  unsetenv(kFaultAbsentVar);
  unsetenv(kFaultRulesVar);
  unsetenv(kFaultSlotsVar);
  unsetenv(kFaultAttributeGrowVar);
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

std::filesystem::path FaultSession::CopyModuleAs(const std::filesystem::path& module,
                                                 const std::filesystem::path& dir,
                                                 const std::string& name) {
  std::filesystem::path target = dir / name;
  std::filesystem::copy_file(module, target, std::filesystem::copy_options::overwrite_existing);
  return target;
}

}  // namespace kx::test
