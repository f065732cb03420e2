#pragma once
// Sources of time and of random numbers for the dialogs, injectable so tests can fix a keypad
// layout or run a 90-second countdown in no time.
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
