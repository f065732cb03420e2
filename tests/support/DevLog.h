#pragma once
// A system logger for tests and benchmarks: a datagram socket bound at /dev/log, as syslogd binds
// it. It binds only where no logger listens (a desktop always has one; this kind of machine has
// none, and syslog then falls back to the console at about a millisecond a line) and removes its
// socket file when it ends, if the file is still its own.
//
// Keep: the lines wait to be read with NextLine (the log tests). Drop: a thread reads and drops
// every line, as a busy logger would (benchmarks, and the test command's logger for the run).
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/UniqueFd.h"

namespace kx::test {

inline constexpr const char* kDevLogPath = "/dev/log";

class DevLog {
 public:
  enum class Lines { Keep, Drop };

  explicit DevLog(Lines lines) {
    if (std::filesystem::exists(kDevLogPath)) return;
    mSocket.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kDevLogPath, sizeof address.sun_path - 1);
    struct stat bound {};
    if (!mSocket || bind(mSocket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        stat(kDevLogPath, &bound) != 0) {
      return;
    }
    mInode = bound.st_ino;
    mBound = true;
    if (lines == Lines::Drop) {
      mReader = std::thread([this] {
        char line[4096];
        while (!mStop) {
          if (recv(mSocket.get(), line, sizeof line, 0) < 0 && errno != EINTR) break;
        }
      });
    }
  }
  ~DevLog() {
    if (!mSocket) return;
    mStop = true;
    shutdown(mSocket.get(), SHUT_RDWR);
    if (mReader.joinable()) mReader.join();
    mSocket.reset();
    struct stat now {};
    if (mBound && stat(kDevLogPath, &now) == 0 && now.st_ino == mInode) std::filesystem::remove(kDevLogPath);
  }
  DevLog(const DevLog&) = delete;
  DevLog& operator=(const DevLog&) = delete;

  // Whether this object listens at /dev/log (false: a logger was already there, or binding failed).
  bool bound() const { return mBound; }

  // Keep only: the next line this process sent (others' lines are passed over), or nullopt after 2 s.
  std::optional<std::string> NextLine() {
    const std::string ours = "[" + std::to_string(getpid()) + "]: ";
    for (;;) {
      pollfd wait{mSocket.get(), POLLIN, 0};
      if (poll(&wait, 1, 2000) != 1) return std::nullopt;
      char line[4096];
      const ssize_t length = recv(mSocket.get(), line, sizeof line, 0);
      if (length <= 0) return std::nullopt;
      std::string text(line, static_cast<std::size_t>(length));
      if (text.find(ours) != std::string::npos) return text;
    }
  }

 private:
  UniqueFd mSocket;
  bool mBound = false;
  ino_t mInode = 0;
  std::atomic<bool> mStop{false};
  std::thread mReader;
};

}  // namespace kx::test
