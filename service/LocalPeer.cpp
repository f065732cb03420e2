#include "service/LocalPeer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/UniqueFd.h"

namespace kx {
namespace {

constexpr unsigned kTcpListen = 10;  // the kernel's TCP_LISTEN state

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// Copies the address and port of `address` into a diagnostics socket id's fields.
void FillEnd(const sockaddr_storage& address, __be16& port, __be32 (&words)[4]) {
  if (address.ss_family == AF_INET) {
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(address);
    port = in4.sin_port;
    std::memcpy(&words[0], &in4.sin_addr, sizeof in4.sin_addr);
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    port = in6.sin6_port;
    std::memcpy(words, &in6.sin6_addr, sizeof in6.sin6_addr);
  }
}

// A request for one TCP socket of `family` in `states`, its id left for the caller to fill.
DiagRequest OneSocketRequest(int family, unsigned states) {
  DiagRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = static_cast<__u8>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = states;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return message;
}

struct SocketFacts {
  uid_t owner = 0;
  unsigned state = 0;
};

// Sends `message` on the netlink socket `diag` and reads the one socket the kernel answers with;
// nullopt when it answers none (no such socket) or cannot be asked.
std::optional<SocketFacts> AskKernel(int diag, const DiagRequest& message) {
  if (diag < 0) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(diag, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message))
    return std::nullopt;
  alignas(nlmsghdr) unsigned char answer[1024];
  ssize_t length = 0;
  do {
    length = recv(diag, answer, sizeof answer, 0);
  } while (length < 0 && errno == EINTR);
  if (length <= 0) return std::nullopt;
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  auto remaining = static_cast<unsigned int>(length);
  for (; NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
    if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_DONE) return std::nullopt;
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* socketInfo = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    return SocketFacts{static_cast<uid_t>(socketInfo->idiag_uid), socketInfo->idiag_state};
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> ConnectionPeerOwner(int fd) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t localLength = sizeof local;
  socklen_t peerLength = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
    return std::nullopt;
  if (peer.ss_family != local.ss_family || (peer.ss_family != AF_INET && peer.ss_family != AF_INET6))
    return std::nullopt;

  // The other end's socket: its source is our peer, its destination is us.
  DiagRequest message = OneSocketRequest(peer.ss_family, ~0u);
  FillEnd(peer, message.request.id.idiag_sport, message.request.id.idiag_src);
  FillEnd(local, message.request.id.idiag_dport, message.request.id.idiag_dst);
  const UniqueFd diag(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  const std::optional<SocketFacts> facts = AskKernel(diag.get(), message);
  if (!facts) return std::nullopt;
  return facts->owner;
}

bool ConnectionClosedByPeer(int fd) {
  pollfd watched{fd, POLLRDHUP, 0};
  int ready = 0;
  do {
    ready = poll(&watched, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

namespace {

// The netlink socket of the look-ups below, opened once per thread (the service thread asks before
// each request of a page on this computer).
int DiagSocket() {
  thread_local const UniqueFd diag(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  return diag.get();
}

// The owner of the socket that would accept a TCP connection to `address`:`port` (the kernel's own
// look-up of a connection's socket: a listener bound to that address or to the wildcard, a
// dual-stack one included); nullopt when none would.
std::optional<uid_t> AcceptingSocketOwner(const sockaddr_storage& address, std::uint16_t port) {
  DiagRequest message = OneSocketRequest(address.ss_family, 1u << kTcpListen);
  __be16 unused = 0;
  FillEnd(address, unused, message.request.id.idiag_src);
  message.request.id.idiag_sport = htons(port);
  const std::optional<SocketFacts> facts = AskKernel(DiagSocket(), message);
  if (!facts || facts->state != kTcpListen) return std::nullopt;
  return facts->owner;
}

sockaddr_storage Ipv4(const in_addr& value) {
  sockaddr_storage address{};
  auto& in4 = reinterpret_cast<sockaddr_in&>(address);
  in4.sin_family = AF_INET;
  in4.sin_addr = value;
  return address;
}

sockaddr_storage Ipv6Loopback() {
  sockaddr_storage address{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = in6addr_loopback;
  return address;
}

}  // namespace

std::vector<uid_t> LoopbackListenerOwners(std::string_view host, std::uint16_t port) {
  std::vector<sockaddr_storage> addresses;
  in_addr v4{};
  const std::string text(host);
  if (host == "[::1]") {
    addresses.push_back(Ipv6Loopback());
  } else if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    addresses.push_back(Ipv4(v4));
  } else {  // a name of this computer: browsers connect to either loopback address
    v4.s_addr = htonl(INADDR_LOOPBACK);
    addresses.push_back(Ipv4(v4));
    addresses.push_back(Ipv6Loopback());
  }
  std::vector<uid_t> owners;
  for (const sockaddr_storage& address : addresses) {
    if (const std::optional<uid_t> owner = AcceptingSocketOwner(address, port)) owners.push_back(*owner);
  }
  return owners;
}

}  // namespace kx
