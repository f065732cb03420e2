#pragma once
// What the kernel can tell about one connected socket, for the endpoint's request handling.
#include <cstdint>
#include <optional>

namespace kx {

// Bytes the program has read from the TCP socket `fd` so far: what the kernel received on it
// (TLS records included) less what still waits in its receive queue. nullopt where the kernel
// cannot tell (another system, not a TCP socket).
std::optional<std::uint64_t> BytesReadFromSocket(int fd);

}  // namespace kx
