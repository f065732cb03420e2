#pragma once
// A datagram socket bound at /dev/log that reads and drops every line, as a system logger would.
//
// This machine has no system logger: syslog then falls back to the console at about 1 ms a line
// (LOG_CONS). A desktop always has one, so benchmarks that cross log lines bind this sink for the
// run when /dev/log is absent and remove it at the end; when a logger exists it is left alone.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

namespace kx::bench {

class LogSink {
 public:
  LogSink() {
    if (std::filesystem::exists("/dev/log")) return;
    mSocket = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, "/dev/log", sizeof address.sun_path - 1);
    if (mSocket < 0 || bind(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    mOwned = true;
    mReader = std::thread([this] {
      char line[4096];
      while (!mStop) {
        if (recv(mSocket, line, sizeof line, 0) < 0 && errno != EINTR) break;
      }
    });
  }
  ~LogSink() {
    if (mSocket < 0) return;
    mStop = true;
    shutdown(mSocket, SHUT_RDWR);
    close(mSocket);
    if (mReader.joinable()) mReader.join();
    if (mOwned) std::filesystem::remove("/dev/log");
  }
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;
  // Whether this run started the sink (false: a logger was already there, or binding failed).
  bool owned() const { return mOwned; }

 private:
  int mSocket = -1;
  bool mOwned = false;
  std::atomic<bool> mStop{false};
  std::thread mReader;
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
