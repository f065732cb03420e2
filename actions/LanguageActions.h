#pragma once
// SetLanguage.
#include "actions/Action.h"

namespace kx {

// SetLanguage: switches the language of every later text and stores the choice.
ActionOutcome action_set_language(TokenSession& session, const ActionRequest& request);

}  // namespace kx
