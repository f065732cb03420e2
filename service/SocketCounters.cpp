#include "service/SocketCounters.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

#ifdef __linux__
#include <linux/sockios.h>
#include <linux/tcp.h>  // the kernel's struct tcp_info, which has the byte counters
#include <netinet/in.h>
#endif

namespace kx {

std::optional<std::uint64_t> BytesReadFromSocket(int fd) {
#ifdef __linux__
  if (fd < 0) return std::nullopt;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return std::nullopt;
  int queued = 0;
  if (ioctl(fd, SIOCINQ, &queued) != 0 || queued < 0) return std::nullopt;
  return info.tcpi_bytes_received - static_cast<std::uint64_t>(queued);
#else
  // macOS: TCP_CONNECTION_INFO has tcpi_rxbytes; until that is wired, the caller's fallback holds.
  (void)fd;
  return std::nullopt;
#endif
}

}  // namespace kx
