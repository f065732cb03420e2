#include "tests/support/ScriptedDialogHost.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "ui/PinDialogs.h"

namespace kx {

namespace {

class ScriptWindow final : public WindowBinding {
 public:
  ScriptWindow(TokenWindowController& controller, std::vector<std::string>& notices)
      : mController(controller), mNotices(notices) {}
  void Post(std::function<void()>) override {}
  // Time does not pass in a script: a timer never ticks.
  std::unique_ptr<WindowTimer> StartTimer(std::chrono::milliseconds, std::function<void()>) override {
    return std::make_unique<WindowTimer>();
  }
  void Close() override {
    if (mClosed) return;
    mClosed = true;
    mController.windowWillClose();
  }
  void Refresh() override {}
  void ShowNotice(NoticeStyle, const std::string& key, std::function<void()> onDismiss) override {
    mNotices.push_back(key);
    if (onDismiss) onDismiss();
  }
  bool closed() const { return mClosed; }

 private:
  TokenWindowController& mController;
  std::vector<std::string>& mNotices;
  bool mClosed = false;
};

}  // namespace

ScriptedDialogHost& ScriptedDialogHost::Then(Step step) {
  mSteps.push_back(std::move(step));
  return *this;
}

std::int32_t ScriptedDialogHost::ShowWindowWithController(TokenWindowController& controller) {
  shown.push_back(controller.windowNibName());
  controller.beginShowing();
  ScriptWindow window(controller, notices);
  controller.attachWindow(&window);
  controller.loadWindowIfNeeded();
  controller.windowDidBecomeMain();
  if (!mSteps.empty() && !window.closed()) {
    Step step = std::move(mSteps.front());
    mSteps.pop_front();
    step(controller);
  }
  window.Close();  // a step that did not close the window: the window's close control
  controller.detachWindow();
  return controller.windowEvent();
}

void ScriptedDialogHost::ShowAlert(Alert alert) { alerts.push_back(alert); }

}  // namespace kx

namespace kx::test {

ScriptedDialogHost::Step TypePin(std::string pin, std::string shownName) {
  return [pin, shownName](TokenWindowController& controller) {
    if (!shownName.empty()) {
      auto* named = dynamic_cast<CLoginTokenWindowController*>(&controller);
      EXPECT_NE(named, nullptr) << controller.windowNibName();
      if (named != nullptr) {
        EXPECT_EQ(named->txtCommonName, shownName);
      }
    }
    auto& dialog = dynamic_cast<LoginTokenWindowController&>(controller);
    dialog.txtPassword = pin;
    dialog.onClickedOK();
  };
}

ScriptedDialogHost::Step Cancel() {
  return [](TokenWindowController& controller) { controller.onClickedCancel(); };
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kx::test
