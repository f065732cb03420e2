// GetAPIVersion: the version of the agent, without touching the token.
#include "actions/ServiceActions.h"

#include "kx_version.h"

namespace kx {

ActionOutcome VersionOutcome() {
  ActionOutcome outcome;
  outcome.result = KX_VERSION;
  return outcome;
}

ActionOutcome action_get_version(TokenSession& /*session*/, const ActionRequest& /*request*/) {
  return VersionOutcome();
}

}  // namespace kx
