#include "app/BrowserPolicies.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "base/PageSite.h"

namespace kx {
namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Whether `host` is `domain` or a name under it.
bool UnderDomain(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool WriteJson(const std::filesystem::path& file, const nlohmann::json& doc, std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::trunc);
  out << doc.dump(2) << "\n";
  out.close();
  if (!out) {
    error = "cannot write " + file.string();
    return false;
  }
  // Read by the browsers of every user; written by whoever deploys.
  chmod(file.c_str(), 0644);
  return true;
}

}  // namespace

std::vector<PolicyPage> PolicyPagesOf(const std::vector<std::string>& allowedHosts) {
  std::vector<PolicyPage> pages;
  const auto add = [&pages](std::string scheme, std::string host) {
    const bool known = std::any_of(pages.begin(), pages.end(),
                                   [&](const PolicyPage& page) { return page.scheme == scheme && page.host == host; });
    if (!known) pages.push_back({std::move(scheme), std::move(host)});
  };
  for (const std::string& entry : allowedHosts) {
    std::string host = Lower(entry);
    const bool plain = host.rfind("http://", 0) == 0;
    if (plain) host.erase(0, 7);
    if (host.empty() || IsLoopbackHost(host)) continue;
    if (plain) add("http", host);
    add("https", host);
  }
  return pages;
}

nlohmann::json ChromiumPolicy(const std::vector<PolicyPage>& pages) {
  nlohmann::json patterns = nlohmann::json::array();
  for (const PolicyPage& page : pages) patterns.push_back(page.scheme + "://" + page.host);
  return {{"LoopbackNetworkAllowedForUrls", patterns}, {"LocalNetworkAccessAllowedForUrls", patterns}};
}

nlohmann::json FirefoxPolicy(const std::vector<PolicyPage>& pages) {
  std::vector<std::string> domains;
  for (const PolicyPage& page : pages) {
    if (std::find(domains.begin(), domains.end(), page.host) == domains.end()) domains.push_back(page.host);
  }
  return {{"policies", {{"LocalNetworkAccess", {{"SkipDomains", domains}}}}}};
}

bool WriteBrowserPolicies(const std::filesystem::path& dir, const std::vector<std::string>& allowedHosts,
                          std::vector<std::filesystem::path>& written, std::string& error) {
  const std::vector<PolicyPage> pages = PolicyPagesOf(allowedHosts);
  const std::filesystem::path chromium = dir / "chromium" / "kestoxhrservice.json";
  const std::filesystem::path firefox = dir / "firefox" / "policies.json";
  if (!WriteJson(chromium, ChromiumPolicy(pages), error)) return false;
  written.push_back(chromium);
  if (!WriteJson(firefox, FirefoxPolicy(pages), error)) return false;
  written.push_back(firefox);
  return true;
}

bool ChromiumPatternCovers(std::string_view text, const PolicyPage& page) {
  std::string pattern = Lower(std::string(text));
  if (pattern == "*") return true;
  std::string scheme;
  if (const auto at = pattern.find("://"); at != std::string::npos) {
    scheme = pattern.substr(0, at);
    pattern.erase(0, at + 3);
  }
  if (!scheme.empty() && scheme != "*" && scheme != page.scheme) return false;
  // The host part: up to a port or a path.
  std::string_view host(pattern);
  host = host.substr(0, std::min(host.find('/'), host.size()));
  if (!host.starts_with('[') || host.starts_with("[*.]")) {
    if (const auto colon = host.rfind(':');
        colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
      const std::string_view port = host.substr(colon + 1);
      const std::string_view defaultPort = page.scheme == "https" ? "443" : "80";
      if (port != "*" && port != defaultPort) return false;  // a page on another port is not the deployment's
      host = host.substr(0, colon);
    }
  }
  if (host.starts_with("[*.]")) return UnderDomain(page.host, host.substr(4));
  return host == page.host;
}

bool FirefoxDomainCovers(std::string_view text, const PolicyPage& page) {
  std::string domain = Lower(std::string(text));
  if (domain.starts_with("*."))
    return UnderDomain(page.host, std::string_view(domain).substr(2)) && page.host != domain.substr(2);
  if (domain.starts_with('.')) return UnderDomain(page.host, std::string_view(domain).substr(1));
  return domain == page.host;
}

InstalledPolicyPlaces PolicyPlaces() {
  std::filesystem::path root = "/";
  if (const char* dir = std::getenv("KESTO_POLICY_ROOT"); dir != nullptr && *dir != '\0') root = dir;
  return {{root / "etc/chromium/policies/managed", root / "etc/opt/chrome/policies/managed"},
          {root / "etc/firefox/policies/policies.json", root / "usr/lib/firefox-esr/distribution/policies.json",
           root / "usr/lib/firefox/distribution/policies.json"}};
}

}  // namespace kx
