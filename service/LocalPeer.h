#pragma once
// Who is at the other end of a connection to the endpoint. The endpoint listens on the loopback
// address, so the other end is a socket of this machine: the kernel knows which user owns it.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace kx {

// The user id that owns the socket at the other end of the accepted TCP connection `fd` (IPv4 or
// IPv6, on this machine); nullopt when the kernel cannot tell (no such socket any more, or socket
// diagnostics not available). Linux: one exact look-up in the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, inet_diag) for the connection's address pair seen from the other end.
std::optional<uid_t> ConnectionPeerOwner(int fd);

// Whether the other end of the connected socket `fd` has closed it, or shut down its writing (a
// page that gave up on its request): asked without waiting, whatever data is still unread.
bool ConnectionClosedByPeer(int fd);

// The user ids that own the TCP sockets listening on `port` on this machine (any address, IPv4
// and IPv6); empty when nobody listens there or the kernel cannot tell.
std::vector<uid_t> ListeningPortOwners(std::uint16_t port);

}  // namespace kx
