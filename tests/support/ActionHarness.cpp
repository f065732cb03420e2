#include "tests/support/ActionHarness.h"

#include "service/RequestIntake.h"

namespace kx::test {

ActionHarness::ActionHarness(DeploymentSettings settings, DialogHost* dialogs)
    : session(settings), actions(session, DefaultActionTable(), dialogs), endpoint(std::move(settings), actions) {}

ActionAnswer ActionHarness::SendBody(std::string_view body, std::string_view referer, std::string_view origin) {
  std::string response;
  ActionAnswer answer;
  answer.status = HandleRequestBody(endpoint, body, referer, response, origin);
  if (!response.empty()) answer.body = nlohmann::json::parse(response);
  return answer;
}

ActionAnswer ActionHarness::Send(std::string_view action, const nlohmann::json& data) {
  return SendBody(nlohmann::json{{"action", action}, {"data", data}}.dump());
}

ActionAnswer ActionHarness::SendAction(std::string_view action) {
  return SendBody(nlohmann::json{{"action", action}}.dump());
}

}  // namespace kx::test
