#include "ui/DialogHosts.h"

#include "base/ServiceLog.h"
#include "ui/Localization.h"

namespace kx {

std::string_view AlertTextKey(Alert alert) {
  switch (alert) {
    case Alert::PasswordIncorrect: return "ERROR_MSG_PIN_INCORRECT";
    case Alert::TokenLocked: return "ERROR_MSG_PIN_LOCKED";
    case Alert::EnterPinEmpty: return "ERROR_MSG_PIN_EMPTY";
    case Alert::PasswordLengthInvalid: return "ERROR_MSG_PIN_LENGTH_INVALID";
    case Alert::PasswordSame: return "ERROR_MSG_PIN_SAME";
    case Alert::PasswordNotMatch: return "ERROR_MSG_PIN_NOT_MATCH";
  }
  return "ERROR_MSG_TITLE";
}

std::int32_t HeadlessDialogHost::ShowWindowWithController(TokenWindowController& controller) {
  ServiceLog(LOG_INFO, "No display: %s not shown, answered as closed", controller.windowNibName().c_str());
  controller.beginShowing();
  controller.windowWillClose();
  return controller.windowEvent();
}

void HeadlessDialogHost::ShowAlert(Alert alert) {
  ServiceLog(LOG_ERR, "%s: %s", LocalizedString("ERROR_MSG_TITLE").c_str(),
             LocalizedString(AlertTextKey(alert)).c_str());
}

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
