#pragma once
// Every action a page may send, and the one object through which the endpoint runs them.
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string_view>

#include "actions/Action.h"
#include "ui/SiteRefusals.h"

namespace kx {

// Every action a page may send, with its handler (actions/ActionTable.cpp).
std::span<const ActionEntry> DefaultActionTable();

// The table bound to the token session and the dialog host: all the endpoint knows of the
// actions. Service thread only, like the handlers.
class Actions {
 public:
  // `session` (and `dialogs`, when given) must outlive this object. Without a dialog host,
  // dialogs end at once unconfirmed.
  Actions(TokenSession& session, std::span<const ActionEntry> table, DialogHost* dialogs = nullptr);

  // The row for `name` (letter case ignored), or null.
  const ActionEntry* Find(std::string_view name) const { return FindAction(mTable, name); }

  // Runs the row's handler for a request of `page` (a row without one answers 501). A sign task
  // the user cancelled finishes its text first, so that the token is never used by two threads at
  // once. The token session is first made the page's site's (TokenSession::BeginRequestOf).
  ActionOutcome Run(const ActionEntry& entry, std::string_view action, const nlohmann::json& params,
                    const RequestingPage& page);

  // Where dialogs are shown from now on (null: nowhere).
  void SetDialogs(DialogHost* dialogs);

  // The sites the person refused (answered 0x1 at once, with no dialog) and the count of their
  // cancelled dialogs: an object of the caller's, which must outlive this one (the tray lists and
  // clears it), or null for one of this object's own.
  void SetRefusals(SiteRefusals* refusals) { mRefusals = refusals != nullptr ? refusals : &mOwnRefusals; }
  SiteRefusals& refusals() { return *mRefusals; }

 private:
  TokenSession& mSession;
  std::span<const ActionEntry> mTable;
  DialogHost* mDialogs;
  SiteRefusals mOwnRefusals;
  SiteRefusals* mRefusals = &mOwnRefusals;
};

// The refusal of a page whose host is not allowed: 0x... "URL is forbidden!".
ActionOutcome action_forbidden_URL();

}  // namespace kx
