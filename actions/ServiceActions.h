#pragma once
// Actions of the agent itself.
#include "actions/Action.h"

namespace kx {

// GetAPIVersion: the agent's version.
ActionOutcome action_get_version(TokenSession& session, const ActionRequest& request);

}  // namespace kx
