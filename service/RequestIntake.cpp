#include "service/RequestIntake.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include <nlohmann/json.hpp>

#include "service/OrbWebSocket.h"
#include "service/ServiceLog.h"

namespace kx {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

nlohmann::json HandlerParameters(const ActionEntry& entry, const nlohmann::json& request) {
  const auto data = request.find("data");
  switch (entry.data) {
    case DataRule::NotPassed:
      return nullptr;
    case DataRule::Required:
    case DataRule::PassedIfPresent:
      return data != request.end() ? *data : nlohmann::json(nullptr);
    case DataRule::SignOptions: {
      nlohmann::json params = nlohmann::json::object();
      for (auto key : kSignOptionKeys) {
        const auto option = request.find(std::string(key));
        if (option != request.end()) params[std::string(key)] = *option;
      }
      params["data"] = *data;
      return params;
    }
  }
  return nullptr;
}

namespace {

void Dispatch(OrbWebSocket& service, const nlohmann::json& request, std::string_view referer,
              std::string& response) {
  const auto action = request.find("action");
  if (action == request.end() || !action->is_string()) {
    ServiceLog(LOG_ERR, "action not found.");
    service.HttpStatus = 400;
    return;
  }
  const std::string name = action->get<std::string>();
  const ActionEntry* entry = FindAction(service.actionTable(), name);
  if (entry != nullptr && ActionRequiresData(*entry) && !request.contains("data")) {
    ServiceLog(LOG_ERR, "data not found.");
    service.HttpStatus = 400;
    return;
  }
  service.HttpStatus = 200;
  if (entry == nullptr || (entry->withParams == nullptr && entry->plain == nullptr)) {
    service.HttpStatus = 501;
    return;
  }
  if (!IsAllowedReferer(referer, service.settings().allowedRefererHosts)) {
    service.action_forbidden_URL(name, response);
    return;
  }
  // A sign task the user cancelled finishes its text before any action touches the token again.
  service.WaitForSignTask();
  if (entry->withParams != nullptr) {
    (service.*(entry->withParams))(name, HandlerParameters(*entry, request), response);
  } else {
    (service.*(entry->plain))(name, response);
  }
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

void HandleRequestBody(OrbWebSocket& service, std::string_view body, std::string_view referer,
                       std::string& response) noexcept {
  try {
    ServiceLog(LOG_INFO, "Receive data complete. length: %d", static_cast<int>(body.size()));
    nlohmann::json request;
    std::string parseError;
    if (JsonNestsDeeperThan(body, kMaxJsonDepth)) {
      parseError = "JSON nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    } else {
      try {
        request = nlohmann::json::parse(body.begin(), body.end());
        // Like the platform's parser: the top level must be an object or an array.
        if (!request.is_object() && !request.is_array()) parseError = "JSON text did not start with array or object";
      } catch (const nlohmann::json::parse_error& e) {
        parseError = e.what();
      }
    }
    if (!parseError.empty()) {
      ServiceLog(LOG_ERR, "%s", parseError.c_str());
      service.HttpStatus = 422;
      return;
    }
    if (!request.is_object()) {
      ServiceLog(LOG_ERR, "action not found.");
      service.HttpStatus = 400;
      return;
    }
    Dispatch(service, request, referer, response);
  } catch (const std::exception& e) {
    ServiceLog(LOG_ERR, "Request failed: %s", e.what());
    service.HttpStatus = 500;
  } catch (...) {
    ServiceLog(LOG_ERR, "Request failed");
    service.HttpStatus = 500;
  }
}

bool IsAllowedReferer(std::string_view referer, const std::vector<std::string>& hosts) {
  if (referer.empty()) return false;
  const auto scheme = referer.find("//");
  if (scheme == std::string_view::npos) return false;
  std::string_view host = referer.substr(scheme + 2);
  host = host.substr(0, host.find_first_of("/?#"));
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const auto port = host.substr(colon + 1);
    if (std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      host = host.substr(0, colon);
    }
  }
  if (host.empty()) return false;
  return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& allowed) { return EqualsIgnoreCase(host, allowed); });
}

std::string StatusPage(int status) {
  return "<html><body><h1>" + std::to_string(status) + "</h1></body></html>";
}

}  // namespace kx
