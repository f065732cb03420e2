#pragma once
// Shared pieces of the fuzz targets: the service object the intake targets dispatch to, and the
// check that ends a run when an invariant breaks (libFuzzer then saves the input).
#include <cstdio>
#include <cstdlib>

class OrbWebSocket;

namespace kx::fuzz {

// The one service object of the process, made on first use with the real dispatch table, the
// headless dialog host (every dialog ends at once, unconfirmed) and no module loaded. Every token
// model names a module path that does not exist, so no action reaches a real token module; no
// language switcher is registered, so SetLanguage writes no file.
OrbWebSocket& SharedService();

// Fails the run (abort: libFuzzer reports a crash and writes the input) when `condition` is false.
#define KX_FUZZ_CHECK(condition)                                                               \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      std::abort();                                                                            \
    }                                                                                          \
  } while (false)

}  // namespace kx::fuzz
