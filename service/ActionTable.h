#pragma once
// The dispatch table: one row per action the page may send, as data.
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/ErrorCodes.h"

class OrbWebSocket;

namespace kx {

// What the request's "data" means for an action.
enum class DataRule {
  NotPassed,        // "data" is neither required nor handed to the handler
  Required,         // "data" must be present (400 "data not found." otherwise) and is passed
  PassedIfPresent,  // handed to the handler when present (null otherwise)
  SignOptions,      // required; the handler gets the top-level options of Sign with "data"
};

using ParamHandler = ResultCode (OrbWebSocket::*)(const std::string& action, const nlohmann::json& params,
                                                  std::string& response);
using PlainHandler = ResultCode (OrbWebSocket::*)(const std::string& action, std::string& response);

struct ActionEntry {
  std::string_view name;   // as pages send it; matched without regard to letter case
  DataRule data;
  ParamHandler withParams; // exactly one of the two handlers is set for an action that is served;
  PlainHandler plain;      // a row with neither answers 501 like an unknown action
};

// Top-level request options copied next to "data" for DataRule::SignOptions.
inline constexpr std::string_view kSignOptionKeys[] = {"commonName", "serialNo",  "intervene",
                                                       "enableGRD",  "PWDCache", "signingDialog"};

// The row for `name` (case-insensitive), or null.
const ActionEntry* FindAction(std::span<const ActionEntry> table, std::string_view name);

// Whether requests for the row's action must carry "data" (Required and SignOptions rows).
bool ActionRequiresData(const ActionEntry& entry);
// The same for `name`; false for a name outside the table.
bool ActionRequiresData(std::span<const ActionEntry> table, std::string_view name);

}  // namespace kx
