// kx_log_sink: listens at /dev/log and drops every line until SIGTERM or SIGINT, for a test run on
// a machine without a system logger (scripts/test.sh). Exits 3 at once when a logger already
// listens there, 1 when /dev/log cannot be bound.
#include <signal.h>

#include <cstdio>
#include <filesystem>

#include "tests/support/DevLog.h"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the reader thread starts, which inherits it
  if (std::filesystem::exists(kx::test::kDevLogPath)) {
    std::printf("kx_log_sink: a logger already listens at %s\n", kx::test::kDevLogPath);
    return 3;
  }
  kx::test::DevLog sink(kx::test::DevLog::Lines::Drop);
  if (!sink.bound()) {
    std::fprintf(stderr, "kx_log_sink: cannot bind %s\n", kx::test::kDevLogPath);
    return 1;
  }
  std::printf("kx_log_sink: listening at %s\n", kx::test::kDevLogPath);
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop, &received);
  return 0;
}
