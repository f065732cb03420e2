#pragma once
// The dialogs that accompany background work: the sign progress dialog and the token replug
// dialog. Their state fields are shared with the work they accompany (the sign task, the token
// watcher) and with their own refresh loops, which run on threads of their own and post every
// change of a control to the GUI thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "ui/Randomness.h"
#include "ui/TokenWindowController.h"

class SignProgressWindowController : public TokenWindowController {
 public:
  // The state the sign task relies on (SignFinishCount 0, keepUpdateView true, windowEvent 0) is
  // set here, before the task can start, and not again when the window loads: a task that ends
  // before the window has loaded is not lost, the dialog then closes as soon as it loads.
  explicit SignProgressWindowController(std::int32_t totalCount = 0);
  ~SignProgressWindowController() override;

  // Base behaviour; starts the progress loop.
  void windowDidLoad() override;
  // The outcome belongs to the sign task, which may end before the dialog is shown: kept.
  void beginShowing() override {}

  // ---- Sign task (any thread) -----------------------------------------------------------------
  // Number of texts signed so far.
  void taskProgress(std::int32_t finished) { SignFinishCount.store(finished); }
  // The task has ended (with or without failure): outcome 3 unless the user has cancelled, then
  // the loop stops and closes the dialog.
  void taskFinished();

  // The progress text: "MESSAGE_SIGNING" filled with SignFinishCount and SignTotalCount.
  std::string progressText() const;

  // The loop body, run on the loop thread: refresh every 200 ms while keepUpdateView holds, then
  // close the window if the outcome is 3.
  void runProgressLoop();

  void setClock(std::shared_ptr<kx::Clock> clock) { mClock = std::move(clock); }

  // The text shown now (GUI thread).
  std::string txtSignMessage;

  std::atomic<std::int32_t> SignTotalCount{0};
  std::atomic<std::int32_t> SignFinishCount{0};
  std::atomic<bool> keepUpdateView{true};

 private:
  std::shared_ptr<kx::Clock> mClock = kx::SystemClock();
  std::thread mLoop;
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

  ReplugTokenWindowController() : TokenWindowController("ReplugTokenWindow") {}
  ~ReplugTokenWindowController() override;

  // Base behaviour; the eject text; starts the step loop and the countdown loop.
  void windowDidLoad() override;
  // Clears keepUpdateView (the loops end; the caller's watcher sees it).
  void windowWillClose() override;
  // Cancel by button or by any key: outcome 2, window closed.
  void doCancel();
  void onClickedCancel() override { doCancel(); }

  // GUI thread: one step update and one countdown tick.
  void stepUpdate();
  void countdownTick();

  // Loop bodies, run on their threads.
  void runStepLoop();
  void runCountdownLoop();

  // The countdown text for `elapsedMs`: "MESSAGE_REMAINING_SECONDS" with the seconds left.
  static std::string remainingText(std::int32_t elapsedMs);

  void setClock(std::shared_ptr<kx::Clock> clock) { mClock = std::move(clock); }

  // Step of the replug; set by the caller before showing and by its watcher afterwards.
  std::atomic<std::int32_t> tokenEvent{TokenEventWaitRemove};
  // True from creation until the dialog ends; the loops and the caller's watcher run while true.
  std::atomic<bool> keepUpdateView{true};
  // Time the dialog has been running, in milliseconds.
  std::atomic<std::int32_t> RemainingSec{0};

  // Visible state (GUI thread).
  std::string txtRequestMessage;
  std::string txtRemainTime;
  bool ivPlugoutVisible = true;
  bool ivPluginVisible = false;

 private:
  std::shared_ptr<kx::Clock> mClock = kx::SystemClock();
  std::thread mStepLoop;
  std::thread mCountdownLoop;
};
