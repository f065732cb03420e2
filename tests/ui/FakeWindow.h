#pragma once
// A window for dialog logic tests: posted updates wait in a queue until the test runs them, Close
// behaves like a toolkit window (windowWillClose once), notices are recorded. Timers tick on the
// window's own timeline, which moves only when the test advances it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  std::unique_ptr<WindowTimer> StartTimer(std::chrono::milliseconds interval, std::function<void()> tick) override {
    auto timer = std::make_shared<Timer>();
    timer->interval = interval;
    timer->due = mNow + interval;
    timer->tick = std::move(tick);
    mTimers.push_back(timer);
    return std::make_unique<Handle>(timer);
  }
  void Close() override {
    if (closed) return;
    closed = true;
    closedAt = mNow;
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
  // Moves the timeline on by `duration` as the GUI thread lives it: what is posted runs first,
  // then each tick that falls due, in time order, each followed by what it posted.
  void Advance(std::chrono::milliseconds duration) {
    const std::chrono::milliseconds end = mNow + duration;
    RunPosted();
    for (;;) {
      const std::shared_ptr<Timer> next = NextDue();
      if (!next || next->due > end) break;
      mNow = next->due;
      next->due += next->interval;
      ++ticks;
      next->tick();  // `next` keeps the tick alive while it runs, even when it stops its timer
      RunPosted();
    }
    mNow = end;
  }
  // Time from now to the next tick, or none while no timer runs.
  std::optional<std::chrono::milliseconds> NextTickIn() {
    const std::shared_ptr<Timer> next = NextDue();
    if (!next) return std::nullopt;
    return next->due - mNow;
  }
  // The window's time (since it was made) and the timers running.
  std::chrono::milliseconds now() const { return mNow; }
  std::size_t runningTimers() {
    Prune();
    return mTimers.size();
  }
  // The user dismisses the last notice.
  void DismissNotice() {
    auto action = std::move(pendingDismiss);
    pendingDismiss = nullptr;
    if (action) action();
  }

  bool closed = false;
  std::chrono::milliseconds closedAt{-1};  // the window's time when it closed
  int closeCount = 0;
  int refreshCount = 0;
  int ticks = 0;  // of every timer of the window
  std::vector<std::string> notices;
  std::vector<NoticeStyle> styles;
  std::function<void()> pendingDismiss;

 private:
  struct Timer {
    std::chrono::milliseconds interval{0};
    std::chrono::milliseconds due{0};
    std::function<void()> tick;
    bool stopped = false;
  };
  class Handle final : public WindowTimer {
   public:
    explicit Handle(std::shared_ptr<Timer> timer) : mTimer(std::move(timer)) {}
    ~Handle() override { mTimer->stopped = true; }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

   private:
    std::shared_ptr<Timer> mTimer;
  };

  void Prune() {
    mTimers.erase(std::remove_if(mTimers.begin(), mTimers.end(), [](const auto& t) { return t->stopped; }),
                  mTimers.end());
  }
  std::shared_ptr<Timer> NextDue() {
    Prune();
    const auto next =
        std::min_element(mTimers.begin(), mTimers.end(), [](const auto& a, const auto& b) { return a->due < b->due; });
    return next == mTimers.end() ? nullptr : *next;
  }

  TokenWindowController& mController;
  std::mutex mMutex;  // guards mQueue: other threads post
  std::deque<std::function<void()>> mQueue;
  std::chrono::milliseconds mNow{0};
  std::vector<std::shared_ptr<Timer>> mTimers;  // GUI thread (the test's) only
};

}  // namespace kx::test
