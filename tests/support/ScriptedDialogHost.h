#pragma once
// The dialog host of the tests: each dialog plays the next step of a script as the user's actions.
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ui/DialogHost.h"
#include "ui/TokenWindowController.h"

namespace kx {

// Plays a script: each showing loads the window (once per controller), runs the next step of the
// script on the calling thread as the user's actions, and ends the showing. A showing without a
// step ends as if the window had been closed. Notices are recorded and dismissed at once; posted
// updates are dropped and timers never tick. Not for concurrent use.
class ScriptedDialogHost final : public DialogHost {
 public:
  using Step = std::function<void(TokenWindowController&)>;

  // Appends a step; returns *this so steps can be chained.
  ScriptedDialogHost& Then(Step step);

  std::int32_t ShowWindowWithController(TokenWindowController& controller) override;
  void ShowAlert(Alert alert) override;

  // What happened, in order.
  std::vector<std::string> shown;  // window description of each showing
  std::vector<Alert> alerts;
  std::vector<std::string> notices;  // keys of the notices shown inside dialogs
  std::size_t pendingSteps() const { return mSteps.size(); }

 private:
  std::deque<Step> mSteps;
};

}  // namespace kx

namespace kx::test {

// Dialog steps of the scripts: the login dialog typed into and confirmed (checking the common name
// it shows when `shownName` is given), and the cancel button of any dialog.
ScriptedDialogHost::Step TypePin(std::string pin, std::string shownName = {});
ScriptedDialogHost::Step Cancel();

// Waits up to `limit` for `condition` (what a dialog's or a task's thread does meanwhile).
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kx::test
