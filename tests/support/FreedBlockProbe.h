// A probe of freed memory for test programs that look for secrets left behind. A program that
// links FreedBlockProbe.cpp replaces the global operator new and delete: new allocates with
// malloc, and delete hands every block to the program's probe just before it frees it, while
// probing is on and on threads other than the test's own. Memory that libraries allocate through
// malloc is not probed.
#pragma once

#include <cstddef>

namespace kx::test {

// Looks at one block (its whole usable size) about to be freed. Runs inside operator delete, on
// any thread: it must not allocate nor throw.
using FreedBlockProbe = void (*)(const void* block, std::size_t size) noexcept;

// Installs the probe; call it before probing is first switched on.
void SetFreedBlockProbe(FreedBlockProbe probe) noexcept;

// Blocks freed on the calling thread are not probed from now on (the test's own bookkeeping).
void ExemptThisThreadFromProbe() noexcept;

// Switches probing on or off. Everything written before it is switched on is seen by the probe.
void SetProbingFreedBlocks(bool on) noexcept;

}  // namespace kx::test
