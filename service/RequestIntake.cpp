#include "service/RequestIntake.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "actions/ServiceActions.h"
#include "base/ServiceLog.h"
#include "base/Text.h"
#include "service/Envelope.h"
#include "service/LocalPeer.h"
#include "service/OrbWebSocket.h"

namespace kx {

// Strings are read in place and null is assigned to a value of any kind: nothing here throws.
// NOLINTNEXTLINE(bugprone-exception-escape)
void WipeJson(nlohmann::json& value) noexcept {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    OPENSSL_cleanse(text.data(), text.capacity());
    text.clear();
  } else if (value.is_structured()) {
    for (auto& element : value) WipeJson(element);
  }
  value = nullptr;
}

namespace {

// A page on this computer is served by whichever program listens on its port: when that program
// belongs to another user, so does the page, however allowed its host. Nobody listening (a page
// gone, or served through a proxy) is no refusal.
bool PageServedByAnotherUser(const PageAddress& page) {
  if (!IsLoopbackHost(page.host) || page.port <= 0) return false;
  const uid_t self = geteuid();
  for (const uid_t owner : LoopbackListenerOwners(page.host, static_cast<std::uint16_t>(page.port))) {
    if (owner != self) {
      ServiceLog(LOG_ERR, "Request refused: its page's port %d is served by user id %u, not by this user", page.port,
                 static_cast<unsigned>(owner));
      return true;
    }
  }
  return false;
}

// The envelope and the status of every answered action are written here, and only here.
int WriteEnvelope(const std::string& name, ActionOutcome outcome, std::string& response) {
  nlohmann::json envelope = {{"action", name}};
  if (outcome.result) envelope["result"] = std::move(*outcome.result);
  FillResponseEnvelope(response, envelope, outcome.code, outcome.message);
  return outcome.status;
}

int Dispatch(OrbWebSocket& service, const nlohmann::json& request, std::string_view referer, std::string_view origin,
             int connection, std::string& response) {
  const auto action = request.find("action");
  if (action == request.end() || !action->is_string()) {
    ServiceLog(LOG_ERR, "action not found.");
    return 400;
  }
  const std::string name = action->get<std::string>();
  const ActionEntry* entry = service.actions().Find(name);
  if (entry != nullptr && ActionRequiresData(*entry) && !request.contains("data")) {
    ServiceLog(LOG_ERR, "data not found.");
    return 400;
  }
  if (entry == nullptr || entry->handler == nullptr) return 501;
  ActionOutcome outcome;
  const std::optional<PageAddress> page = AllowedPage(referer, origin, service.settings().allowedRefererHosts);
  if (!page || PageServedByAnotherUser(*page)) {
    outcome = action_forbidden_URL();
  } else {
    nlohmann::json built;
    // The sign actions' object holds copies of the request's values (PINs among them).
    const JsonWiper wipeBuilt(built);
    const std::string site = SiteOf(*page);
    const std::string shown = ShownOrigin(*page);
    const std::string serialised = SerialisedOrigin(*page);
    std::function<bool()> gone;
    if (connection >= 0) gone = [connection] { return ConnectionClosedByPeer(connection); };
    outcome = service.actions().Run(*entry, name, HandlerParameters(*entry, request, built),
                                    RequestingPage{shown, site, page->scheme == "http", serialised, std::move(gone)});
  }
  return WriteEnvelope(name, std::move(outcome), response);
}

}  // namespace

bool JsonNestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

int ParseRequestBody(std::string_view body, nlohmann::json& request) noexcept {
  try {
    ServiceLog(LOG_INFO, "Receive data complete. length: %d", static_cast<int>(body.size()));
    // Parse failures are logged by kind and position only: the parser's own messages quote the
    // bytes it read last, which may be part of a PIN.
    std::string parseError;
    if (JsonNestsDeeperThan(body, kMaxJsonDepth)) {
      parseError = "JSON nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    } else {
      try {
        request = nlohmann::json::parse(body.begin(), body.end());
        // Like the platform's parser: the top level must be an object or an array.
        if (!request.is_object() && !request.is_array()) parseError = "JSON text did not start with array or object";
      } catch (const nlohmann::json::parse_error& e) {
        parseError = "JSON syntax error at byte " + std::to_string(e.byte);
      } catch (const nlohmann::json::out_of_range&) {
        parseError = "JSON number out of range";  // e.g. 1e400: not a double
      } catch (const nlohmann::json::exception& e) {
        parseError = "JSON not accepted (error " + std::to_string(e.id) + ")";
      }
    }
    if (!parseError.empty()) {
      ServiceLog(LOG_ERR, "%s", parseError.c_str());
      return 422;
    }
    if (!request.is_object()) {
      ServiceLog(LOG_ERR, "action not found.");
      return 400;
    }
    return 0;
  } catch (const std::exception& e) {
    ServiceLog(LOG_ERR, "Request failed: %s", e.what());
  } catch (...) {
    ServiceLog(LOG_ERR, "Request failed");
  }
  return 500;
}

int DispatchRequest(OrbWebSocket& service, const nlohmann::json& request, std::string_view referer,
                    std::string& response, std::string_view origin, int connection) noexcept {
  try {
    return Dispatch(service, request, referer, origin, connection, response);
  } catch (const nlohmann::json::exception& e) {
    // Its message may quote request values: only its number is logged.
    ServiceLog(LOG_ERR, "Request failed: JSON error %d", e.id);
  } catch (const std::exception& e) {
    ServiceLog(LOG_ERR, "Request failed: %s", e.what());
  } catch (...) {
    ServiceLog(LOG_ERR, "Request failed");
  }
  return 500;
}

int HandleRequestBody(OrbWebSocket& service, std::string_view body, std::string_view referer, std::string& response,
                      std::string_view origin, int connection) noexcept {
  try {
    nlohmann::json request;
    // The parsed request holds copies of the PINs and keys of the body: wiped however this ends.
    const JsonWiper wipeRequest(request);
    if (const int refused = ParseRequestBody(body, request); refused != 0) return refused;
    return DispatchRequest(service, request, referer, response, origin, connection);
  } catch (const std::exception& e) {
    ServiceLog(LOG_ERR, "Request failed: %s", e.what());
  }
  return 500;
}

bool IsAgentRequest(const nlohmann::json& request) {
  const auto action = request.find("action");
  return action != request.end() && action->is_string() && AgentOutcome(action->get_ref<const std::string&>());
}

int AnswerAgentRequest(OrbWebSocket& service, const nlohmann::json& request, std::string_view referer,
                       std::string& response, std::string_view origin) noexcept {
  try {
    const auto action = request.find("action");
    const std::string name = action != request.end() && action->is_string() ? action->get<std::string>() : "";
    std::optional<ActionOutcome> answer = AgentOutcome(name);
    if (!answer) return 501;
    const std::optional<PageAddress> page = AllowedPage(referer, origin, service.settings().allowedRefererHosts);
    if (!page || PageServedByAnotherUser(*page)) return WriteEnvelope(name, action_forbidden_URL(), response);
    if (service.actions().refusals().IsRefused(SiteOf(*page))) {
      // The person refused this site until the agent restarts: answered as every request of it.
      ActionOutcome refused;
      refused.code = kCancelled;
      return WriteEnvelope(name, std::move(refused), response);
    }
    return WriteEnvelope(name, std::move(*answer), response);
  } catch (const std::exception& e) {
    ServiceLog(LOG_ERR, "Request failed: %s", e.what());
  }
  return 500;
}

int AnswerWhileBusy(OrbWebSocket& service, const nlohmann::json& request, std::string_view referer,
                    std::string& response, std::string_view origin) noexcept {
  try {
    if (IsAgentRequest(request)) return AnswerAgentRequest(service, request, referer, response, origin);
    const auto action = request.find("action");
    const std::string name = action != request.end() && action->is_string() ? action->get<std::string>() : "";
    ServiceLog(LOG_WARNING, "Request refused: another request is being served");
    ActionOutcome busy;
    busy.code = kBusy;
    busy.message = kBusyMessage;
    busy.status = 503;
    return WriteEnvelope(name, std::move(busy), response);
  } catch (const std::exception& e) {
    ServiceLog(LOG_ERR, "Request failed: %s", e.what());
  }
  return 500;
}

namespace {

// Whether one entry of the allowed hosts allows `page`. An entry names a host ("bank.example"),
// whose https pages it allows on any port, or a scheme and a host ("http://intranet.example"),
// which allows the plain http pages of that host too. Pages on this computer are allowed over
// either scheme.
bool EntryAllows(std::string_view entry, const PageAddress& page) {
  std::string_view scheme;
  if (const auto separator = entry.find("://"); separator != std::string_view::npos) {
    scheme = entry.substr(0, separator);
    entry.remove_prefix(separator + 3);
    while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
  }
  if (!EqualsIgnoringCase(entry, page.host)) return false;
  if (page.scheme == "https")
    return scheme.empty() || EqualsIgnoringCase(scheme, "https") || EqualsIgnoringCase(scheme, "http");
  if (page.scheme == "http") return IsLoopbackHost(page.host) || EqualsIgnoringCase(scheme, "http");
  return false;
}

bool IsAllowedPageAddress(const PageAddress& page, const std::vector<std::string>& hosts) {
  return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& entry) { return EntryAllows(entry, page); });
}

}  // namespace

bool IsAllowedReferer(std::string_view referer, const std::vector<std::string>& hosts) {
  const std::optional<PageAddress> page = ParsePageAddress(referer);
  return page && IsAllowedPageAddress(*page, hosts);
}

std::optional<PageAddress> AllowedPage(std::string_view referer, std::string_view origin,
                                       const std::vector<std::string>& hosts) {
  // The Origin names the page when there is one; the Referer must then agree with it.
  std::optional<PageAddress> page = ParsePageAddress(origin.empty() ? referer : origin);
  if (!page || !IsAllowedPageAddress(*page, hosts)) return std::nullopt;
  if (!origin.empty() && !referer.empty()) {
    const std::optional<PageAddress> named = ParsePageAddress(referer);
    if (!named || named->host != page->host) return std::nullopt;
  }
  return page;
}

std::string StatusPage(int status) { return "<html><body><h1>" + std::to_string(status) + "</h1></body></html>"; }

}  // namespace kx
