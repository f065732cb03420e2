// GetAPIVersion: the version of the agent, without touching the token.
#include "actions/ServiceActions.h"

#include "base/Text.h"
#include "kx_version.h"

namespace kx {

ActionOutcome VersionOutcome() {
  ActionOutcome outcome;
  outcome.result = KX_VERSION;
  return outcome;
}

// Shares its builder with AgentOutcome, so both routes give the same answer.
ActionOutcome action_get_version(TokenSession& /*session*/, const ActionRequest& /*request*/) {
  return VersionOutcome();
}

namespace {

ActionOutcome AgentInfoOutcome() {
  ActionOutcome outcome;
  nlohmann::json features = nlohmann::json::array();
  for (const std::string_view feature : kAgentFeatures) features.push_back(feature);
  // The result is an object here, whereas GetAPIVersion answers with the bare version text;
  // `features` keeps the order of kAgentFeatures.
  outcome.result =
      nlohmann::json{{"version", KX_VERSION}, {"apiVersion", kApiVersion}, {"features", std::move(features)}};
  return outcome;
}

}  // namespace

ActionOutcome action_get_agent_info(TokenSession& /*session*/, const ActionRequest& /*request*/) {
  return AgentInfoOutcome();
}

// Both builders read nothing but compile-time constants, which is why no session is passed in. An
// empty optional tells the caller that the name was not handled here.
std::optional<ActionOutcome> AgentOutcome(std::string_view action) {
  if (EqualsIgnoringCase(action, "GetAPIVersion")) return VersionOutcome();
  if (EqualsIgnoringCase(action, "GetAgentInfo")) return AgentInfoOutcome();
  return std::nullopt;
}

}  // namespace kx
