#pragma once
// Who is at the other end of a connection to the endpoint. The endpoint listens on the loopback
// address, so the other end is a socket of this machine: the kernel knows which user owns it.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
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

// The user ids that own the sockets which would accept a connection to the page host `host` (a
// loopback address, "[::1]", or a name of this computer: 127.0.0.1 and ::1) on `port`: the
// kernel's own look-up of a listener bound to that address or to the wildcard, one exact socket
// diagnostics request per address on a netlink socket kept by the calling thread. Empty when
// nobody listens there or the kernel cannot tell.
std::vector<uid_t> LoopbackListenerOwners(std::string_view host, std::uint16_t port);

}  // namespace kx
