#include "base/CoreDumps.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>

namespace kx {

bool KeepProcessOutOfCoreDumps() noexcept {
  const bool undumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  const rlimit none{0, 0};
  const bool noCoreFile = ::setrlimit(RLIMIT_CORE, &none) == 0;
  return undumpable && noCoreFile;
}

bool MarkDontDump(const void* data, std::size_t size) noexcept {
  if (data == nullptr || size == 0) return true;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // From the start of the first page to the end of the last, by offsets from `data` itself.
  auto* bytes = static_cast<char*>(const_cast<void*>(data));
  const std::uintptr_t head = reinterpret_cast<std::uintptr_t>(data) & (page - 1);
  const std::size_t length = (head + size + page - 1) & ~(page - 1);
  return ::madvise(bytes - head, length, MADV_DONTDUMP) == 0;
}

}  // namespace kx
