#include "ui/ProgressDialogs.h"

#include "ui/Localization.h"

using namespace std::chrono_literals;

SignProgressWindowController::SignProgressWindowController(std::int32_t totalCount)
    : TokenWindowController("SignProgressWindow") {
  SignTotalCount.store(totalCount);
}

SignProgressWindowController::~SignProgressWindowController() {
  keepUpdateView.store(false);
  if (mLoop.joinable()) mLoop.join();
}

void SignProgressWindowController::windowDidLoad() {
  TokenWindowController::windowDidLoad();
  txtSignMessage = progressText();
  mLoop = std::thread([this] { runProgressLoop(); });
}

void SignProgressWindowController::taskFinished() {
  // A cancel the user gave meanwhile stays: only an open outcome becomes 3. The outcome is
  // written before the flag falls, so the loop that sees the flag fall sees the outcome too.
  compareAndSetWindowEvent(WindowEventNone, WindowEventOK);
  keepUpdateView.store(false);
}

std::string SignProgressWindowController::progressText() const {
  return kx::FormatLocalized(kx::LocalizedString("MESSAGE_SIGNING"),
                             {std::to_string(SignFinishCount.load()), std::to_string(SignTotalCount.load())});
}

void SignProgressWindowController::runProgressLoop() {
  while (keepUpdateView.load()) {
    postToWindow([this] {
      txtSignMessage = progressText();
      refreshWindow();
    });
    mClock->SleepFor(200ms);
  }
  if (windowEvent() == WindowEventOK) postToWindow([this] { close(); });
}

ReplugTokenWindowController::~ReplugTokenWindowController() {
  keepUpdateView.store(false);
  if (mStepLoop.joinable()) mStepLoop.join();
  if (mCountdownLoop.joinable()) mCountdownLoop.join();
}

void ReplugTokenWindowController::windowDidLoad() {
  TokenWindowController::windowDidLoad();
  txtRequestMessage = kx::LocalizedString("MESSAGE_REQUEST_EJECT_TOKEN");
  txtRemainTime = remainingText(RemainingSec.load());
  mStepLoop = std::thread([this] { runStepLoop(); });
  mCountdownLoop = std::thread([this] { runCountdownLoop(); });
}

void ReplugTokenWindowController::windowWillClose() { keepUpdateView.store(false); }

void ReplugTokenWindowController::doCancel() {
  setWindowEvent(WindowEventCancel);
  close();
}

void ReplugTokenWindowController::stepUpdate() {
  switch (tokenEvent.load()) {
    case TokenEventWaitRemove:
      txtRequestMessage = kx::LocalizedString("MESSAGE_REQUEST_EJECT_TOKEN");
      ivPlugoutVisible = true;
      ivPluginVisible = false;
      break;
    case TokenEventWaitInsert:
    case TokenEventRemoved:
      txtRequestMessage = kx::LocalizedString("MESSAGE_REQUEST_INSERT_TOKEN");
      ivPlugoutVisible = false;
      ivPluginVisible = true;
      break;
    case TokenEventBack:
      keepUpdateView.store(false);
      return;
    default:
      return;
  }
  refreshWindow();
}

std::string ReplugTokenWindowController::remainingText(std::int32_t elapsedMs) {
  const std::int32_t left = kReplugTimeoutMs / 1000 - elapsedMs / 1000;
  return kx::FormatLocalized(kx::LocalizedString("MESSAGE_REMAINING_SECONDS"), {std::to_string(left)});
}

void ReplugTokenWindowController::countdownTick() {
  const std::int32_t elapsed = RemainingSec.fetch_add(100) + 100;
  if (elapsed >= kReplugTimeoutMs) {
    keepUpdateView.store(false);
    setWindowEvent(WindowEventTimeout);
    close();
  }
  txtRemainTime = remainingText(elapsed);
  refreshWindow();
}

void ReplugTokenWindowController::runStepLoop() {
  while (keepUpdateView.load()) {
    postToWindow([this] { stepUpdate(); });
    mClock->SleepFor(100ms);
  }
}

void ReplugTokenWindowController::runCountdownLoop() {
  while (keepUpdateView.load()) {
    postToWindow([this] { countdownTick(); });
    mClock->SleepFor(100ms);
  }
  postToWindow([this] { close(); });
}
