#pragma once
// The dialogs that accompany background work: the sign progress dialog and the token replug
// dialog. Their atomic state fields are shared with the work they accompany (the sign task, the
// token watcher), which runs on threads of its own; each dialog reads them in its refresh loop, one
// timer of its window on the GUI thread (TokenWindowController::startTicking), which also changes
// the controls.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "ui/TokenWindowController.h"

class SignProgressWindowController : public TokenWindowController {
 public:
  // The state the sign task relies on (SignFinishCount 0, keepUpdateView true, windowEvent 0) is
  // set here, before the task can start, and not again when the window loads: a task that ends
  // before the window has loaded is not lost, the dialog then closes as soon as it loads.
  explicit SignProgressWindowController(std::int32_t totalCount = 0);

  // How often the shown progress is refreshed.
  static constexpr std::chrono::milliseconds kRefreshInterval{200};

  // Base behaviour; starts the progress loop.
  void windowDidLoad() override;
  // The outcome belongs to the sign task, which may end before the dialog is shown: kept.
  void beginShowing() override {}

  // ---- Sign task (any thread) -----------------------------------------------------------------
  // Number of texts signed so far.
  void taskProgress(std::int32_t finished) { SignFinishCount.store(finished); }
  // The task has ended (with or without failure): outcome 3 unless the user has cancelled; the
  // loop's next turn then stops it and closes the dialog.
  void taskFinished();

  // The progress text: "MESSAGE_SIGNING" filled with SignFinishCount and SignTotalCount.
  std::string progressText() const;

  // One turn of the progress loop (GUI thread), at once when the window has loaded and then every
  // kRefreshInterval: while keepUpdateView holds, the text and the bar show the counts; once it
  // has fallen the loop stops, and closes the window if the outcome is 3.
  void progressTick();

  // The text shown now (GUI thread).
  std::string txtSignMessage;

  std::atomic<std::int32_t> SignTotalCount{0};
  std::atomic<std::int32_t> SignFinishCount{0};
  std::atomic<bool> keepUpdateView{true};
};

// The steps of a replug (tokenEvent).
enum TokenEvent : std::int32_t {
  TokenEventWaitRemove = 0,  // waiting for the token to be removed
  TokenEventWaitInsert = 1,  // waiting for a token to be inserted
  TokenEventRemoved = 2,     // removed, waiting for it to come back
  TokenEventBack = 3,        // the token is back
};

class ReplugTokenWindowController : public TokenWindowController {
 public:
  // How long the dialog waits, in milliseconds.
  static constexpr std::int32_t kReplugTimeoutMs = 90000;

  // How often the dialog follows the step and counts down.
  static constexpr std::chrono::milliseconds kTickInterval{100};

  ReplugTokenWindowController() : TokenWindowController("ReplugTokenWindow") {}

  // Base behaviour; the eject text; starts the dialog's loop.
  void windowDidLoad() override;
  // Clears keepUpdateView (the loop ends; the caller's watcher sees it).
  void windowWillClose() override;
  // Cancel by button or by any key: outcome 2, window closed.
  void doCancel();
  void onClickedCancel() override { doCancel(); }

  // GUI thread: one step update (the text and pictures of tokenEvent; the token back ends the
  // loop) and one countdown tick (kTickInterval more of RemainingSec; at kReplugTimeoutMs the
  // outcome is 4 and the window closes).
  void stepUpdate();
  void countdownTick();

  // One turn of the dialog's loop (GUI thread), at once when the window has loaded and then every
  // kTickInterval: while keepUpdateView holds, a step update and a countdown tick; once it has
  // fallen (the token is back, the time is up, the dialog was cancelled) the loop stops and closes
  // the window.
  void replugTick();

  // The countdown text for `elapsedMs`: "MESSAGE_REMAINING_SECONDS" with the seconds left.
  static std::string remainingText(std::int32_t elapsedMs);

  // Step of the replug; set by the caller before showing and by its watcher afterwards.
  std::atomic<std::int32_t> tokenEvent{TokenEventWaitRemove};
  // True from creation until the dialog ends; the loop and the caller's watcher run while true.
  std::atomic<bool> keepUpdateView{true};
  // Time the dialog has been running, in milliseconds.
  std::atomic<std::int32_t> RemainingSec{0};

  // Visible state (GUI thread).
  std::string txtRequestMessage;
  std::string txtRemainTime;
  bool ivPlugoutVisible = true;
  bool ivPluginVisible = false;
};
