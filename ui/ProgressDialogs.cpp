#include "ui/ProgressDialogs.h"

#include "ui/Localization.h"

SignProgressWindowController::SignProgressWindowController(std::int32_t totalCount)
    : TokenWindowController("SignProgressWindow") {
  SignTotalCount.store(totalCount);
}

void SignProgressWindowController::windowDidLoad() {
  TokenWindowController::windowDidLoad();
  txtSignMessage = progressText();
  startTicking(kRefreshInterval, [this] { progressTick(); });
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

void SignProgressWindowController::progressTick() {
  if (keepUpdateView.load()) {
    txtSignMessage = progressText();
    refreshWindow();
    return;
  }
  stopTicking();
  if (windowEvent() == WindowEventOK) close();
}

void ReplugTokenWindowController::windowDidLoad() {
  TokenWindowController::windowDidLoad();
  txtRequestMessage = kx::LocalizedString("MESSAGE_REQUEST_EJECT_TOKEN");
  txtRemainTime = remainingText(RemainingSec.load());
  startTicking(kTickInterval, [this] { replugTick(); });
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
  constexpr auto kTickMs = static_cast<std::int32_t>(kTickInterval.count());
  const std::int32_t elapsed = RemainingSec.fetch_add(kTickMs) + kTickMs;
  if (elapsed >= kReplugTimeoutMs) {
    keepUpdateView.store(false);
    setWindowEvent(WindowEventTimeout);
    close();
  }
  txtRemainTime = remainingText(elapsed);
  refreshWindow();
}

void ReplugTokenWindowController::replugTick() {
  if (!keepUpdateView.load()) {
    stopTicking();
    close();
    return;
  }
  stepUpdate();
  countdownTick();
}
