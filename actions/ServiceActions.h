#pragma once
// Actions of the agent itself.
#include "actions/Action.h"

namespace kx {

// GetAPIVersion: the agent's version.
ActionOutcome action_get_version(TokenSession& session, const ActionRequest& request);
// GetAPIVersion's outcome, which needs neither the token nor the session (also answered while
// another request's action runs).
ActionOutcome VersionOutcome();

}  // namespace kx
