// Secrets out of core dumps: a process that ran the start-up step writes no core file when it
// crashes, whatever core limit it was given, and a marked buffer's pages are left out of dumps.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/CoreDumps.h"
#include "tests/support/FileContents.h"
#include "tests/support/SoftHsmToken.h"

namespace {

struct Crash {
  int dumpable = -1;      // what the kernel answered the child for PR_GET_DUMPABLE before it crashed
  std::string coreLimit;  // the child's "Max core file size" line just before it crashed
  bool coreDumped = false;
  std::vector<std::string> files;  // what the crash left in the child's working folder
};

// A child in a folder of its own, its core limit raised as far as it goes, runs the start-up step
// (or not), then aborts.
Crash CrashChild(bool keepOutOfCoreDumps) {
  kx::test::TempDir dir;
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(1);
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &unlimited);
    if (keepOutOfCoreDumps && !kx::KeepProcessOutOfCoreDumps()) _exit(2);
    char byte = static_cast<char>(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(3);
    std::abort();
  }
  Crash crash;
  char byte = 0;
  if (read(ready[0], &byte, 1) == 1) {
    crash.dumpable = byte;
    crash.coreLimit = kx::test::ProcLimitsLine(pid, "Max core file size");
  }
  [[maybe_unused]] const ssize_t sent = write(go[1], &byte, 1);
  int status = 0;
  waitpid(pid, &status, 0);
  crash.coreDumped = WIFSIGNALED(status) && WCOREDUMP(status);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    crash.files.push_back(entry.path().filename());
  return crash;
}

TEST(CoreDumps, ACrashAfterTheStartUpStepWritesNoCoreWhateverTheLimitWas) {
  // Without the step this machine writes a core file (core_pattern "core": the working folder);
  // where it writes none at all there is nothing to show.
  const Crash control = CrashChild(false);
  if (!control.coreDumped) GTEST_SKIP() << "this machine writes no core files (see /proc/sys/kernel/core_pattern)";
  EXPECT_FALSE(control.files.empty());
  EXPECT_EQ(control.coreLimit, "Max core file size unlimited unlimited bytes");
  EXPECT_EQ(control.dumpable, 1);

  const Crash crash = CrashChild(true);
  EXPECT_EQ(crash.coreLimit, "Max core file size 0 0 bytes");
  EXPECT_EQ(crash.dumpable, 0);
  EXPECT_FALSE(crash.coreDumped);
  EXPECT_TRUE(crash.files.empty()) << crash.files.front();
}

// The VmFlags of the mapping of /proc/self/smaps that holds `address`.
std::string VmFlagsAt(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream in("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    std::uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> begin >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
      inside = begin <= at && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return {};
}

TEST(CoreDumps, MarkedPagesAreLeftOutOfDumpsAndTheirNeighboursAreNot) {
  const long page = sysconf(_SC_PAGESIZE);
  void* mapped = mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* bytes = static_cast<char*>(mapped);
  // A buffer from the middle of the second page to the middle of the third.
  ASSERT_TRUE(kx::MarkDontDump(bytes + page + page / 2, static_cast<std::size_t>(page)));
  EXPECT_NE(VmFlagsAt(bytes + page).find(" dd"), std::string::npos) << VmFlagsAt(bytes + page);
  EXPECT_NE(VmFlagsAt(bytes + 3 * page - 1).find(" dd"), std::string::npos);
  EXPECT_EQ(VmFlagsAt(bytes).find(" dd"), std::string::npos) << VmFlagsAt(bytes);
  EXPECT_EQ(VmFlagsAt(bytes + 3 * page).find(" dd"), std::string::npos);
  EXPECT_TRUE(kx::MarkDontDump(nullptr, 0));
  munmap(mapped, 4 * page);
}

}  // namespace
