#pragma once
// Actions of the agent itself.
#include <optional>
#include <string_view>

#include "actions/Action.h"

namespace kx {

// GetAPIVersion: the agent's version.
ActionOutcome action_get_version(TokenSession& session, const ActionRequest& request);
// GetAPIVersion's outcome, which needs neither the token nor the session (also answered while
// another request's action runs).
ActionOutcome VersionOutcome();

// GetAgentInfo: the agent's version, the API version and what this agent can do.
ActionOutcome action_get_agent_info(TokenSession& session, const ActionRequest& request);
// The features GetAgentInfo lists, in order.
inline constexpr std::string_view kAgentFeatures[] = {"ec",         "hash",  "pinpad", "authenticate",
                                                      "signDigest", "cades", "busy503"};
// The API version GetAgentInfo names (the envelope's form and the actions' meaning).
inline constexpr std::string_view kApiVersion = "1.0.0";

// The outcome of an action about the agent itself (GetAPIVersion, GetAgentInfo; letter case
// ignored), which needs neither the token nor the session; nullopt for any other action.
std::optional<ActionOutcome> AgentOutcome(std::string_view action);

}  // namespace kx
