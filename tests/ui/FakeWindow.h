#pragma once
// A window for dialog logic tests: posted updates wait in a queue until the test runs them, Close
// behaves like a toolkit window (windowWillClose once), notices are recorded.
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ui/TokenWindowController.h"

namespace kx::test {

class FakeWindow final : public WindowBinding {
 public:
  explicit FakeWindow(TokenWindowController& controller) : mController(controller) {}

  void Post(std::function<void()> update) override {
    std::lock_guard lock(mMutex);
    mQueue.push_back(std::move(update));
  }
  void Close() override {
    if (closed) return;
    closed = true;
    ++closeCount;
    mController.windowWillClose();
  }
  void Refresh() override { ++refreshCount; }
  void ShowNotice(NoticeStyle style, const std::string& key, std::function<void()> onDismiss) override {
    notices.push_back(key);
    styles.push_back(style);
    pendingDismiss = std::move(onDismiss);
  }

  // Runs the queued updates (as the GUI thread would); answers how many ran.
  int RunPosted() {
    int ran = 0;
    for (;;) {
      std::function<void()> update;
      {
        std::lock_guard lock(mMutex);
        if (mQueue.empty()) return ran;
        update = std::move(mQueue.front());
        mQueue.pop_front();
      }
      update();
      ++ran;
    }
  }
  // The user dismisses the last notice.
  void DismissNotice() {
    auto action = std::move(pendingDismiss);
    pendingDismiss = nullptr;
    if (action) action();
  }

  bool closed = false;
  int closeCount = 0;
  int refreshCount = 0;
  std::vector<std::string> notices;
  std::vector<NoticeStyle> styles;
  std::function<void()> pendingDismiss;

 private:
  TokenWindowController& mController;
  std::mutex mMutex;
  std::deque<std::function<void()>> mQueue;
};

}  // namespace kx::test
