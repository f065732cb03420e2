#pragma once
// The actions as a page reaches them, without sockets: a token session, the action table bound to
// it and to a dialog host, and the endpoint's request intake. Every action test drives its
// requests through one of these and reads what a page would get back.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "actions/ActionTable.h"
#include "actions/TokenSession.h"
#include "base/Settings.h"
#include "service/OrbWebSocket.h"

class DialogHost;

namespace kx::test {

// What a request got back: the HTTP status and the envelope.
struct ActionAnswer {
  int status = 0;
  nlohmann::json body;  // the envelope (null when none was written)
  std::string code() const { return body.is_object() ? body.value("error_code", std::string("?")) : "none"; }
  std::string message() const { return body.is_object() ? body.value("error_message", std::string()) : ""; }
  bool hasResult() const { return body.is_object() && body.contains("result"); }
};

// The Referer of the tests' requests: a host every default deployment allows.
inline constexpr std::string_view kLocalPage = "http://localhost/";

class ActionHarness {
 public:
  // `dialogs` (may be null: dialogs end at once) must outlive the harness.
  explicit ActionHarness(DeploymentSettings settings = {}, DialogHost* dialogs = nullptr);

  // A request body as a page posts it, with its Referer and Origin (none when empty).
  ActionAnswer SendBody(std::string_view body, std::string_view referer = kLocalPage, std::string_view origin = {});
  // {"action": action, "data": data}.
  ActionAnswer Send(std::string_view action, const nlohmann::json& data);
  // {"action": action} without data.
  ActionAnswer SendAction(std::string_view action);

  TokenSession session;
  Actions actions;
  OrbWebSocket endpoint;
};

}  // namespace kx::test
