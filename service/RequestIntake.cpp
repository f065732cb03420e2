#include "service/RequestIntake.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "base/ServiceLog.h"
#include "base/Text.h"
#include "service/Envelope.h"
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

int Dispatch(OrbWebSocket& service, const nlohmann::json& request, std::string_view referer, std::string_view origin,
             std::string& response) {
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
  if (!page) {
    outcome = action_forbidden_URL();
  } else {
    nlohmann::json built;
    // The sign actions' object holds copies of the request's values (PINs among them).
    const JsonWiper wipeBuilt(built);
    const std::string site = SiteOf(*page);
    outcome = service.actions().Run(*entry, name, HandlerParameters(*entry, request, built),
                                    RequestingPage{page->host, site});
  }
  // The envelope and the status of every dispatched request are written here, and only here.
  nlohmann::json envelope = {{"action", name}};
  if (outcome.result) envelope["result"] = std::move(*outcome.result);
  FillResponseEnvelope(response, envelope, outcome.code, outcome.message);
  return outcome.status;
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

int HandleRequestBody(OrbWebSocket& service, std::string_view body, std::string_view referer, std::string& response,
                      std::string_view origin) noexcept {
  try {
    ServiceLog(LOG_INFO, "Receive data complete. length: %d", static_cast<int>(body.size()));
    nlohmann::json request;
    // The parsed request holds copies of the PINs and keys of the body: wiped however this ends.
    const JsonWiper wipeRequest(request);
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
    return Dispatch(service, request, referer, origin, response);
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

namespace {

bool IsAllowedHost(std::string_view host, const std::vector<std::string>& hosts) {
  return std::any_of(hosts.begin(), hosts.end(),
                     [&](const std::string& allowed) { return EqualsIgnoringCase(host, allowed); });
}

}  // namespace

bool IsAllowedReferer(std::string_view referer, const std::vector<std::string>& hosts) {
  const std::optional<PageAddress> page = ParsePageAddress(referer);
  return page && IsAllowedHost(page->host, hosts);
}

std::optional<PageAddress> AllowedPage(std::string_view referer, std::string_view origin,
                                       const std::vector<std::string>& hosts) {
  // The Origin names the page when there is one; the Referer must then agree with it.
  std::optional<PageAddress> page = ParsePageAddress(origin.empty() ? referer : origin);
  if (!page || !IsAllowedHost(page->host, hosts)) return std::nullopt;
  if (!origin.empty() && !referer.empty()) {
    const std::optional<PageAddress> named = ParsePageAddress(referer);
    if (!named || named->host != page->host) return std::nullopt;
  }
  return page;
}

std::string StatusPage(int status) { return "<html><body><h1>" + std::to_string(status) + "</h1></body></html>"; }

}  // namespace kx
