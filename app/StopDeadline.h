#pragma once
// The agent ends within a few seconds of being asked (SIGTERM, SIGINT, the tray's Exit), whatever a
// token module does: a call into a module that never returns would otherwise hold the service
// thread, and the token session's end, for as long as the module likes.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kx {

// The time the orderly end (stopping the service thread, ending the token session) is given.
inline constexpr std::chrono::milliseconds kStopDeadline{2500};

// Made when the agent is asked to end, dropped once it has: when the orderly end has not come by
// `deadline`, the log says so and the process ends at once (_exit, status 0), its other threads
// and whatever a module holds with it. The deadline's own thread waits for nothing else.
class StopDeadline {
 public:
  explicit StopDeadline(std::chrono::milliseconds deadline = kStopDeadline);
  ~StopDeadline();  // the orderly end came in time
  StopDeadline(const StopDeadline&) = delete;
  StopDeadline& operator=(const StopDeadline&) = delete;

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mEnded = false;  // guarded by mMutex
  std::thread mThread;
};

}  // namespace kx
