#pragma once
// The response envelope every action answers with.
#include <nlohmann/json.hpp>
#include <string>

#include "base/ErrorCodes.h"

// Completes `envelope` with "error_code" (and "error_message" when the code is not 0 and the
// message is not empty), serialises it compactly as UTF-8 and replaces `response` with it.
void FillResponseEnvelope(std::string& response, nlohmann::json& envelope, kx::ResultCode code,
                          const std::string& message);
