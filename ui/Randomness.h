#pragma once
// Sources of random numbers for the dialogs, injectable so tests can fix a keypad layout, and of
// sleeping, on which a test's event loop waits for its window's next timer tick (a 90-second
// countdown then runs in no time). The dialogs themselves never sleep: their loops are timers of
// their windows (TokenWindowController::startTicking).
#include <chrono>
#include <cstdint>
#include <memory>

namespace kx {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A uniformly distributed 32-bit number.
  virtual std::uint32_t Next32() = 0;
};

// The system's cryptographically strong generator (OpenSSL RAND_bytes).
std::shared_ptr<RandomSource> SystemRandomSource();

class Clock {
 public:
  virtual ~Clock() = default;
  virtual void SleepFor(std::chrono::milliseconds duration) = 0;
};

// Real sleeping.
std::shared_ptr<Clock> SystemClock();

}  // namespace kx
