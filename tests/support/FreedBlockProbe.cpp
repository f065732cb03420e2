#include "tests/support/FreedBlockProbe.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace kx::test {
namespace {

std::atomic<FreedBlockProbe> gProbe{nullptr};
std::atomic<bool> gProbing{false};
thread_local bool tExempt = false;

void ProbeBeforeFree(void* block) noexcept {
  if (block == nullptr || tExempt || !gProbing.load(std::memory_order_acquire)) return;
  if (const FreedBlockProbe probe = gProbe.load(std::memory_order_acquire)) probe(block, malloc_usable_size(block));
}

}  // namespace

void SetFreedBlockProbe(FreedBlockProbe probe) noexcept { gProbe.store(probe, std::memory_order_release); }

void ExemptThisThreadFromProbe() noexcept { tExempt = true; }

void SetProbingFreedBlocks(bool on) noexcept { gProbing.store(on, std::memory_order_release); }

}  // namespace kx::test

void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* block) noexcept {
  kx::test::ProbeBeforeFree(block);
  std::free(block);
}
void operator delete[](void* block) noexcept { operator delete(block); }
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }
void operator delete[](void* block, std::size_t) noexcept { operator delete(block); }
