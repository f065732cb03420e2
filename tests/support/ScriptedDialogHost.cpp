#include "tests/support/ScriptedDialogHost.h"

namespace kx {

namespace {

class ScriptWindow final : public WindowBinding {
 public:
  ScriptWindow(TokenWindowController& controller, std::vector<std::string>& notices)
      : mController(controller), mNotices(notices) {}
  void Post(std::function<void()>) override {}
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
