#include "ui/Randomness.h"

#include <openssl/rand.h>

#include <random>
#include <thread>

namespace kx {
namespace {

class OpenSslRandom final : public RandomSource {
 public:
  std::uint32_t Next32() override {
    std::uint32_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) == 1) return value;
    // RAND_bytes fails only when the generator cannot be seeded; the kernel's source remains.
    std::random_device device;
    return static_cast<std::uint32_t>(device());
  }
};

class SleepingClock final : public Clock {
 public:
  void SleepFor(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::shared_ptr<RandomSource> SystemRandomSource() {
  static const auto source = std::make_shared<OpenSslRandom>();
  return source;
}

std::shared_ptr<Clock> SystemClock() {
  static const auto clock = std::make_shared<SleepingClock>();
  return clock;
}

}  // namespace kx
