#pragma once
// Token objects a test made, cleared through the module's own functions (a loaded module's
// function table and an open session, e.g. OrbPKCS11Utility's functions() and session_handle()),
// so that a test needs no operation of the agent for its own clear-up.
#include <cstddef>
#include <string>

#include "token/Cryptoki.h"

namespace kx::test {

// Destroys every object of `objectClass` in reach of `session` whose CKA_LABEL is `label`, and
// returns how many it destroyed. A module call that fails is reported through gtest (ADD_FAILURE
// with its code) and ends the clear-up.
std::size_t DestroyObjects(const CK_FUNCTION_LIST& module, CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                           const std::string& label);

}  // namespace kx::test
