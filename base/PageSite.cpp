#include "base/PageSite.h"

#include <arpa/inet.h>
#include <libpsl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace kx {
namespace {

std::string LowerCase(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

struct PslFree {
  void operator()(psl_ctx_t* psl) const { psl_free(psl); }
};

// The newest public suffix list on the system (the publicsuffix package), else the one built into
// the library. Loaded once, at the first request; read-only afterwards.
const psl_ctx_t* SuffixList() {
  static const std::unique_ptr<psl_ctx_t, PslFree> list(psl_latest(nullptr));
  return list != nullptr ? list.get() : psl_builtin();
}

int DefaultPort(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return 0;
}

}  // namespace

std::optional<PageAddress> ParsePageAddress(std::string_view url) {
  const auto slashes = url.find("//");
  if (slashes == std::string_view::npos) return std::nullopt;
  std::string_view scheme = url.substr(0, slashes);
  if (!scheme.empty() && scheme.back() == ':') scheme.remove_suffix(1);
  std::string_view host = url.substr(slashes + 2);
  host = host.substr(0, host.find_first_of("/?#"));
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  int port = 0;
  if (const auto colon = host.rfind(':');
      colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    const auto digits = host.substr(colon + 1);
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      host = host.substr(0, colon);
      // More than five digits, or above 65535: no port a page can have.
      if (digits.size() > 5) return std::nullopt;
      for (const char digit : digits) port = port * 10 + (digit - '0');
      if (port > 65535) return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  PageAddress page{LowerCase(scheme), LowerCase(host), port};
  if (page.port == 0) page.port = DefaultPort(page.scheme);
  return page;
}

bool IsIpAddressHost(std::string_view host) {
  unsigned char address[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    return inet_pton(AF_INET6, inner.c_str(), address) == 1;
  }
  const std::string text(host);
  return inet_pton(AF_INET, text.c_str(), address) == 1;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || (host.size() > 10 && host.substr(host.size() - 10) == ".localhost")) return true;
  if (host == "[::1]") return true;
  in_addr address{};
  const std::string text(host);
  return inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

std::string ShownOrigin(const PageAddress& page) {
  if (page.scheme == "https" && page.port == 443) return page.host;
  return page.scheme + "://" + page.host + ":" + std::to_string(page.port);
}

std::string SerialisedOrigin(const PageAddress& page) {
  const bool defaultPort = (page.scheme == "https" && page.port == 443) || (page.scheme == "http" && page.port == 80);
  std::string origin = page.scheme + "://" + page.host;
  if (!defaultPort && page.port != 0) origin += ":" + std::to_string(page.port);
  return origin;
}

std::string SiteOf(const PageAddress& page) {
  if (IsLoopbackHost(page.host)) return page.scheme + "://" + page.host + ":" + std::to_string(page.port);
  std::string_view site = page.host;
  if (!IsIpAddressHost(page.host)) {
    // Hosts are lower case already (ParsePageAddress), as the library expects. No registrable
    // domain: the host is a public suffix itself, a single label or "localhost".
    if (const char* domain = psl_registrable_domain(SuffixList(), page.host.c_str()); domain != nullptr) site = domain;
  }
  return page.scheme + "://" + std::string(site);
}

}  // namespace kx
