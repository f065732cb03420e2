#pragma once
// The managed browser policies that let a deployment's pages reach the agent without the
// browser's Local Network Access prompt, made from the allowed hosts of the settings, and the
// check of the policies a machine has installed.
//
// Chromium and Chrome read managed policies from /etc/chromium/policies/managed/*.json and
// /etc/opt/chrome/policies/managed/*.json: LoopbackNetworkAllowedForUrls (Chromium 146 and
// later; the local device only) and LocalNetworkAccessAllowedForUrls (older versions), lists of
// URL patterns. Firefox reads /etc/firefox/policies/policies.json (or policies.json in its
// distribution folder): {"policies": {"LocalNetworkAccess": {"SkipDomains": [hosts]}}}.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kx {

// A page the policies are for: the scheme and host of an allowed-host entry ("bank.example":
// https; "http://intranet.example": http and https). Entries naming this computer are left out
// (its pages need no permission).
struct PolicyPage {
  std::string scheme;
  std::string host;
};
std::vector<PolicyPage> PolicyPagesOf(const std::vector<std::string>& allowedHosts);

// The Chromium policy file's contents and Firefox's policies.json, for those pages.
nlohmann::json ChromiumPolicy(const std::vector<PolicyPage>& pages);
nlohmann::json FirefoxPolicy(const std::vector<PolicyPage>& pages);

// Writes DIR/chromium/kestoxhrservice.json and DIR/firefox/policies.json (folders made as
// needed, files readable by all); false with `error` when a file cannot be written.
bool WriteBrowserPolicies(const std::filesystem::path& dir, const std::vector<std::string>& allowedHosts,
                          std::vector<std::filesystem::path>& written, std::string& error);

// Whether a Chromium URL pattern ("https://bank.example", "[*.]bank.example", "bank.example:443",
// "*") covers the page.
bool ChromiumPatternCovers(std::string_view pattern, const PolicyPage& page);
// Whether a Firefox SkipDomains entry ("bank.example", "*.bank.example") covers the page.
bool FirefoxDomainCovers(std::string_view domain, const PolicyPage& page);

// The folders and files browsers read their managed policies from, each under `root` ("/"
// unless $KESTO_POLICY_ROOT names another, for tests).
struct InstalledPolicyPlaces {
  std::vector<std::filesystem::path> chromiumDirs;  // *.json in each
  std::vector<std::filesystem::path> firefoxFiles;  // policies.json files
};
InstalledPolicyPlaces PolicyPlaces();

}  // namespace kx
