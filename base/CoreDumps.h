#pragma once
// Keeping the agent's secrets (PINs, the session key, request bodies) out of core dumps: the
// running agent makes itself undumpable at start-up, and a buffer that holds secrets can have its
// pages left out of any dump that is written all the same (a crash reporter that reads memory).
#include <cstddef>

namespace kx {

// Makes this process undumpable (the kernel writes no core file of it, and other processes of
// the same user may neither attach to it nor read its memory through /proc) and sets its core
// file size limit to 0, soft and hard. Call first in the running agent's main. False when one of
// the two did not take (errno tells).
bool KeepProcessOutOfCoreDumps() noexcept;

// Leaves the memory pages that hold [data, data + size) out of core dumps (MADV_DONTDUMP). Whole
// pages are marked, so the bytes beside the buffer on its first and last page too; the mark stays
// with the pages after the buffer is freed. Nothing happens for an empty range. False when the
// kernel refused (errno tells).
bool MarkDontDump(const void* data, std::size_t size) noexcept;

}  // namespace kx
