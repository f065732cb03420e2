#include "ui/TokenWindowController.h"

#include <utility>

TokenWindowController::TokenWindowController(std::string windowNibName) : mWindowNibName(std::move(windowNibName)) {}

TokenWindowController::~TokenWindowController() = default;

void TokenWindowController::loadWindowIfNeeded() {
  if (mWindowLoaded) return;
  mWindowLoaded = true;
  windowDidLoad();
}

void TokenWindowController::onClickedOK() {
  setWindowEvent(WindowEventOK);
  close();
}

void TokenWindowController::onClickedCancel() {
  setWindowEvent(WindowEventCancel);
  close();
}

void TokenWindowController::stopModal() {
  std::lock_guard lock(mWindowMutex);
  if (mWindow == nullptr) {
    mCloseRequested = true;
    return;
  }
  kx::WindowBinding* window = mWindow;
  window->Post([window] { window->Close(); });
}

void TokenWindowController::attachWindow(kx::WindowBinding* window) {
  std::lock_guard lock(mWindowMutex);
  mWindow = window;
  if (window != nullptr && mCloseRequested) {
    mCloseRequested = false;
    window->Post([window] { window->Close(); });
  }
}

void TokenWindowController::detachWindow() {
  stopTicking();  // the timer belongs to the showing that ends
  std::lock_guard lock(mWindowMutex);
  mWindow = nullptr;
}

void TokenWindowController::close() {
  kx::WindowBinding* window = nullptr;
  {
    std::lock_guard lock(mWindowMutex);
    window = mWindow;
  }
  if (window != nullptr) window->Close();
}

void TokenWindowController::refreshWindow() {
  kx::WindowBinding* window = nullptr;
  {
    std::lock_guard lock(mWindowMutex);
    window = mWindow;
  }
  if (window != nullptr) window->Refresh();
}

void TokenWindowController::showNotice(kx::NoticeStyle style, const std::string& key, std::function<void()> onDismiss) {
  kx::WindowBinding* window = nullptr;
  {
    std::lock_guard lock(mWindowMutex);
    window = mWindow;
  }
  if (window != nullptr) window->ShowNotice(style, key, std::move(onDismiss));
}

void TokenWindowController::postToWindow(std::function<void()> update) {
  std::lock_guard lock(mWindowMutex);
  if (mWindow != nullptr) mWindow->Post(std::move(update));
}

void TokenWindowController::startTicking(std::chrono::milliseconds interval, std::function<void()> tick) {
  stopTicking();
  kx::WindowBinding* window = nullptr;
  {
    std::lock_guard lock(mWindowMutex);
    window = mWindow;
  }
  if (window == nullptr) return;
  const std::uint64_t start = ++mTickingStarts;
  mTimer = window->StartTimer(interval, tick);
  window->Post([this, start, tick = std::move(tick)] {
    if (mTickingStarts == start && mTimer) tick();
  });
}

void TokenWindowController::stopTicking() {
  ++mTickingStarts;
  mTimer.reset();  // null before the handle is destroyed
}
