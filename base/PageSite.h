#pragma once
// Where a request comes from: the address of the page (from its Origin or Referer header) and the
// site it belongs to, as browsers draw the line between sites.
#include <optional>
#include <string>
#include <string_view>

namespace kx {

// The scheme and host of a page address ("https://www.bank.example:8443/sign?x" -> "https",
// "www.bank.example"). The host is what follows the first "//" up to the path, query or fragment,
// without user information and without a port of digits, in lower case; an IPv6 literal keeps its
// brackets. The scheme is what precedes that "//" without its colon, in lower case.
struct PageAddress {
  std::string scheme;
  std::string host;
};

// The address named by `url`; nullopt when it has no "//" or no host ("null", the Origin of a page
// without one, among them).
std::optional<PageAddress> ParsePageAddress(std::string_view url);

// The site of a page: its scheme and the registrable domain of its host under the public suffix
// list ("https://bank.example" for both www.bank.example and sign.bank.example). An IP address,
// "localhost", a single-label name and a host that is itself a public suffix are sites of their
// own ("http://127.0.0.1", "http://localhost").
std::string SiteOf(const PageAddress& page);

// Whether `host` is an IPv4 address or a bracketed IPv6 address.
bool IsIpAddressHost(std::string_view host);

}  // namespace kx
