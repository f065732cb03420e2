// GetAPIVersion: the version of the agent, without touching the token.
#include "actions/ServiceActions.h"

#include "kx_version.h"

namespace kx {

ActionOutcome action_get_version(TokenSession& /*session*/, const ActionRequest& /*request*/) {
  ActionOutcome outcome;
  outcome.result = KX_VERSION;
  return outcome;
}

}  // namespace kx
