#pragma once
// Where a request comes from: the address of the page (from its Origin or Referer header) and the
// site it belongs to, as browsers draw the line between sites.
#include <optional>
#include <string>
#include <string_view>

namespace kx {

// The scheme, host and port of a page address ("https://www.bank.example:8443/sign?x" -> "https",
// "www.bank.example", 8443). The host is what follows the first "//" up to the path, query or
// fragment, without user information and without a port of digits, in lower case; an IPv6 literal
// keeps its brackets. The scheme is what precedes that "//" without its colon, in lower case. The
// port is the one named, else the scheme's default (80 for http, 443 for https), else 0.
struct PageAddress {
  std::string scheme;
  std::string host;
  int port = 0;
};

// The address named by `url`; nullopt when it has no "//" or no host ("null", the Origin of a page
// without one, among them).
std::optional<PageAddress> ParsePageAddress(std::string_view url);

// The site of a page: its scheme and the registrable domain of its host under the public suffix
// list ("https://bank.example" for both www.bank.example and sign.bank.example). An IP address,
// a single-label name and a host that is itself a public suffix are sites of their own
// ("http://10.1.2.3", "http://intranet"). A page on this computer (IsLoopbackHost) is a site of
// its own with its port ("http://localhost:8000"): each port may be served by another program.
std::string SiteOf(const PageAddress& page);

// The page's origin as a person must read it in a dialog: the host alone for https on its
// default port ("www.bank.example"), else scheme, host and port ("https://bank.example:8443",
// "http://intranet.example:80").
std::string ShownOrigin(const PageAddress& page);

// The page's origin serialised as browsers send it in the Origin header: scheme, "://", host, and
// ":" and the port unless it is the scheme's default ("https://bank.example",
// "http://localhost:8080"). What a sign-in binds its signature to.
std::string SerialisedOrigin(const PageAddress& page);

// Whether `host` is an IPv4 address or a bracketed IPv6 address.
bool IsIpAddressHost(std::string_view host);

// Whether `host` names this computer: "localhost" (and names under it), an address of
// 127.0.0.0/8, or [::1].
bool IsLoopbackHost(std::string_view host);

}  // namespace kx
