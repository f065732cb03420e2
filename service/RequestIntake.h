#pragma once
// What happens to a request body once it is complete: parsing, the checks, dispatch. Independent
// of the server library so that it can be driven directly.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/Action.h"
#include "base/PageSite.h"

class OrbWebSocket;

namespace kx {

// Bound on a request body; larger requests are answered 413 without dispatch.
inline constexpr std::size_t kMaxRequestBody = 8u * 1024u * 1024u;
// Bound on the nesting of arrays and objects in a body; deeper bodies are refused as not JSON.
inline constexpr int kMaxJsonDepth = 64;
// A Referer of this many bytes or more is not copied and counts as absent.
inline constexpr std::size_t kRefererBufferSize = 8192;

// Runs the body-complete steps for `body` sent from a page whose Referer is `referer` and whose
// Origin is `origin` (each empty when absent) and answers the HTTP status (200, 400, 422, 500 or
// 501, or what the action's outcome says); for a dispatched action, fills `response` with the
// envelope. `connection`, when not -1, is the request's socket: a dialog is not shown once its
// other end has closed (the page gave up). Never throws.
int HandleRequestBody(OrbWebSocket& service, std::string_view body, std::string_view referer, std::string& response,
                      std::string_view origin = {}, int connection = -1) noexcept;

// The first steps of HandleRequestBody: the body parsed (depth-bounded, failures logged by kind
// and position only). 0 with the object in `request`, else the status to answer (422, 400, 500).
int ParseRequestBody(std::string_view body, nlohmann::json& request) noexcept;
// The rest of HandleRequestBody for a request ParseRequestBody accepted.
int DispatchRequest(OrbWebSocket& service, const nlohmann::json& request, std::string_view referer,
                    std::string& response, std::string_view origin = {}, int connection = -1) noexcept;

// Whether the request asks about the agent itself, GetAPIVersion or GetAgentInfo (letter case
// ignored): answered on the service thread, even while another request's action runs.
bool IsAgentRequest(const nlohmann::json& request);
// The answer to GetAPIVersion or GetAgentInfo (IsAgentRequest), made on the calling thread from
// the agent's own facts: the envelope, 0x1001 for a page that is not allowed, 0x1 for a site the
// person refused. Touches neither the token nor the session. Never throws.
int AnswerAgentRequest(OrbWebSocket& service, const nlohmann::json& request, std::string_view referer,
                       std::string& response, std::string_view origin = {}) noexcept;
// The answer to a request that comes while another request's action runs: GetAPIVersion and
// GetAgentInfo as always (their envelopes, 0x1001 for a page that is not allowed), any other request HTTP 503 with the
// envelope {"action", "error_code":"0x503", "error_message":"busy: another request is being
// served"} in `response`. Touches neither the token nor the session. Never throws.
int AnswerWhileBusy(OrbWebSocket& service, const nlohmann::json& request, std::string_view referer,
                    std::string& response, std::string_view origin = {}) noexcept;
inline constexpr const char* kBusyMessage = "busy: another request is being served";

// Overwrites every string value held in `value` (at any depth, whole capacity) and makes it null.
// Object keys are left to the library: requests carry no secrets in their names.
void WipeJson(nlohmann::json& value) noexcept;  // NOLINT(bugprone-exception-escape): throws nothing (see the .cpp)

// Wipes a JSON value (WipeJson) when it goes out of scope, however the scope ends.
class JsonWiper {
 public:
  explicit JsonWiper(nlohmann::json& value) : mValue(value) {}
  ~JsonWiper() { WipeJson(mValue); }  // NOLINT(bugprone-exception-escape): WipeJson throws nothing
  JsonWiper(const JsonWiper&) = delete;
  JsonWiper& operator=(const JsonWiper&) = delete;

 private:
  nlohmann::json& mValue;
};

// Whether the page named by a Referer value is allowed by `hosts` (letter case ignored). An entry
// that names a host allows its https pages on any port; "http://HOST" allows its plain http pages
// too; pages on this computer (localhost, 127.0.0.0/8, [::1]) are allowed over http and https.
bool IsAllowedReferer(std::string_view referer, const std::vector<std::string>& hosts);

// The page a request comes from, when its headers allow it: with an Origin, the Origin's page must
// be allowed by `hosts` and a Referer, when there is one too, must name the same host; without an
// Origin the Referer decides as IsAllowedReferer; with neither the request is refused. nullopt:
// refused. The page's scheme, host and port are those of the Origin, else of the Referer.
std::optional<PageAddress> AllowedPage(std::string_view referer, std::string_view origin,
                                       const std::vector<std::string>& hosts);

// The small HTML page sent instead of the envelope for any status other than 200.
std::string StatusPage(int status);

// Whether the arrays and objects of `text` nest deeper than `limit` (strings are skipped).
bool JsonNestsDeeperThan(std::string_view text, int limit);

}  // namespace kx
