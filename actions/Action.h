#pragma once
// What an action handler is given and what it answers, and the dispatch table that names the
// handlers. A handler is a function of its family file: it reads the request, works on the token
// session and returns one outcome; the endpoint writes the envelope and the status from it.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/ErrorCodes.h"

class DialogHost;

namespace kx {

class TokenSession;

// What the audit trail tells of a token operation besides the page, the action and the result:
// never a PIN, a text or a key.
struct AuditFacts {
  std::string model;              // LoadLib: the token model asked for
  std::size_t texts = 0;          // Sign, SignPKCS7: how many texts were signed (0: not told)
  std::string certificateSerial;  // the certificate used, as hexadecimal
  std::string certificateIssuer;  // its issuer as the agent prints names
};

// The one outcome of a request.
struct ActionOutcome {
  ResultCode code = kOk;
  std::string message;                   // "error_message", written when code is not 0 and it is not empty
  std::optional<nlohmann::json> result;  // "result", when set
  int status = 200;                      // HTTP status; any other than 200 sends the status page
  AuditFacts audit;                      // for the audit trail (rows marked Audit::Yes)
};

// `outcome` with its code and message set: the last step of a handler.
inline ActionOutcome Finished(ActionOutcome outcome, ResultCode code, std::string message) {
  outcome.code = code;
  outcome.message = std::move(message);
  return outcome;
}

// The page that sent a request, as the endpoint established it from its Origin and Referer.
struct RequestingPage {
  std::string_view host;         // the page's origin as a person reads it ("www.bank.example"), named in every dialog
  std::string_view site;         // scheme and registrable domain ("https://bank.example"): whose PIN cache and login
  bool notSecure = false;        // the page came over plain http: every dialog says so
  std::string_view origin = {};  // serialised as browsers send it ("https://www.bank.example"): what a sign-in binds
  // True once the request's connection has closed (the page gave up or went away): its dialogs
  // are not shown. Null: never.
  std::function<bool()> gone = {};
};

// What a handler is given besides the token session.
struct ActionRequest {
  std::string_view action;       // the action's name as the page sent it
  const nlohmann::json& params;  // as the row's DataRule hands it over (null when nothing)
  DialogHost& dialogs;           // where dialogs are shown (a host without a display ends them unconfirmed);
                                 // each dialog names the page's host
  RequestingPage page;           // the page that asks (allowed already)
};

using ActionHandler = ActionOutcome (*)(TokenSession& session, const ActionRequest& request);

// What the request's "data" means for an action.
enum class DataRule {
  NotPassed,        // "data" is neither required nor handed to the handler
  Required,         // "data" must be present (400 "data not found." otherwise) and is passed
  PassedIfPresent,  // handed to the handler when present (null otherwise)
  SignOptions,      // required; the handler gets the top-level options of Sign with "data"
};

// Whether an action works on the token as its site logged it in.
enum class LoginUse {
  None,     // touches no login: no login set aside for the site is made again for it
  OnToken,  // reads or writes the token: the site's login set aside for another site is made again
};

// Whether each request of an action leaves a line in the audit trail (the token operations a page
// causes: loading a module, logins, signatures, key pairs, certificates and card writes).
enum class Audit { No, Yes };

struct ActionEntry {
  std::string_view name;  // as pages send it; matched without regard to letter case
  DataRule data;
  ActionHandler handler;  // null: the action answers 501 like an unknown one
  LoginUse login = LoginUse::None;
  Audit audit = Audit::No;
};

// Top-level request options copied next to "data" for DataRule::SignOptions.
inline constexpr std::string_view kSignOptionKeys[] = {
    "commonName", "serialNo", "intervene", "enableGRD", "PWDCache", "signingDialog", "hash", "cades", "detached"};

// The row for `name` (case-insensitive), or null.
const ActionEntry* FindAction(std::span<const ActionEntry> table, std::string_view name);

// Whether requests for the row's action must carry "data" (Required and SignOptions rows).
bool ActionRequiresData(const ActionEntry& entry);
// The same for `name`; false for a name outside the table.
bool ActionRequiresData(std::span<const ActionEntry> table, std::string_view name);

// The parameters the handler of `entry` receives for `request`: null, "data", or for the sign
// actions an object of the top-level options present in the request plus "data". "data" itself
// is not copied: the result refers into `request`, or to `built`, which receives the sign
// actions' object (or null). Both must outlive the use of the result.
const nlohmann::json& HandlerParameters(const ActionEntry& entry, const nlohmann::json& request, nlohmann::json& built);

}  // namespace kx
