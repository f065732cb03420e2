#pragma once
// The benchmarks' logger: a datagram socket at /dev/log that drops every line, bound for the run
// when no logger listens and removed at the end (tests/support/DevLog.h). Without one, every log
// line falls back to the console at about a millisecond a line (LOG_CONS); a desktop always has one.
#include <cstring>

#include "tests/support/DevLog.h"

namespace kx::bench {

class LogSink : public test::DevLog {
 public:
  LogSink() : DevLog(Lines::Drop) {}
  // Whether this run started the sink (false: a logger was already there, or binding failed).
  bool owned() const { return bound(); }
};

// Removes "--log-sink" from the arguments; true when it was given.
inline bool TakeLogSinkOption(int& argc, char** argv) {
  bool found = false;
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--log-sink") == 0) {
      found = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return found;
}

}  // namespace kx::bench
