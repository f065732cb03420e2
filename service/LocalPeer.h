#pragma once
// Who is at the other end of a connection to the endpoint. The endpoint listens on the loopback
// address, so the other end is a socket of this machine: the kernel knows which user owns it.
#include <sys/types.h>

#include <optional>

namespace kx {

// The user id that owns the socket at the other end of the accepted TCP connection `fd` (IPv4 or
// IPv6, on this machine); nullopt when the kernel cannot tell (no such socket any more, or socket
// diagnostics not available). Linux: one exact look-up in the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag) for the connection's address pair seen from the other end.
std::optional<uid_t> ConnectionPeerOwner(int fd);

}  // namespace kx
