#include "ui/qt/QtDialogHost.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>
#include <memory>

#include "base/ServiceLog.h"
#include "ui/Localization.h"
#include "ui/TokenWindowController.h"
#include "ui/qt/Dialogs.h"
#include "ui/qt/QtText.h"

namespace kx::qt {

namespace {

// One queued showing: the waiter and the GUI thread agree through `state` under the host's mutex.
struct Job {
  enum class State { Queued, Running, Done, Abandoned } state = State::Queued;
};

}  // namespace

QtDialogHost::QtDialogHost() {
  if (QCoreApplication* application = QCoreApplication::instance()) application->installEventFilter(&mHeldKeys);
}

QtDialogHost::~QtDialogHost() { Shutdown(); }

bool QtDialogHost::isShutDown() const {
  std::lock_guard lock(mMutex);
  return mShutDown;
}

void QtDialogHost::Shutdown() {
  std::lock_guard lock(mMutex);
  mShutDown = true;
  mChanged.notify_all();
}

bool QtDialogHost::RunOnGuiThread(const std::function<void()>& work) {
  if (QThread::currentThread() == thread()) {
    // The GUI thread itself: a blocking hand-over would wait for itself.
    if (isShutDown()) return false;
    work();
    return true;
  }
  std::lock_guard oneAtATime(mShowMutex);
  auto job = std::make_shared<Job>();
  {
    std::lock_guard lock(mMutex);
    if (mShutDown) return false;
  }
  QMetaObject::invokeMethod(
      this,
      [this, job, &work]() noexcept {
        {
          std::lock_guard lock(mMutex);
          if (job->state != Job::State::Queued) return;  // the caller was released meanwhile
          job->state = Job::State::Running;
        }
        try {
          work();
        } catch (const std::exception& e) {
          ServiceLog(LOG_ERR, "Dialog failed: %s", e.what());
        } catch (...) {
          ServiceLog(LOG_ERR, "Dialog failed");
        }
        std::lock_guard lock(mMutex);
        job->state = Job::State::Done;
        mChanged.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock lock(mMutex);
  // A running showing always completes: Shutdown runs on the GUI thread, after it has returned.
  mChanged.wait(lock,
                [&] { return job->state == Job::State::Done || (mShutDown && job->state == Job::State::Queued); });
  if (job->state == Job::State::Done) return true;
  job->state = Job::State::Abandoned;
  return false;
}

std::int32_t QtDialogHost::ShowWindowWithController(TokenWindowController& controller) {
  controller.beginShowing();  // before the hand-over: the GUI thread sees only this showing's outcome
  std::int32_t outcome = controller.windowEvent();
  if (!RunOnGuiThread([&] { outcome = ShowOnGuiThread(controller); })) {
    ServiceLog(LOG_INFO, "%s not shown: the application is ending", controller.windowNibName().c_str());
    // A showing that never happened confirms nothing, not even a sign task's finish that the
    // progress dialog keeps across beginShowing.
    controller.compareAndSetWindowEvent(WindowEventOK, WindowEventNone);
    controller.windowWillClose();
    return controller.windowEvent();
  }
  return outcome;
}

void QtDialogHost::ShowAlert(Alert alert) { ShowAlertFor(alert, {}, false); }

void QtDialogHost::ShowAlertFor(Alert alert, const std::string& shownHost, bool notSecure) {
  if (!RunOnGuiThread([&] { AlertOnGuiThread(alert, shownHost, notSecure); })) {
    ServiceLog(LOG_ERR, "%s: %s", LocalizedString("ERROR_MSG_TITLE").c_str(),
               LocalizedString(AlertTextKey(alert)).c_str());
  }
}

std::int32_t QtDialogHost::ShowOnGuiThread(TokenWindowController& controller) {
  std::unique_ptr<ControllerDialog> dialog = CreateDialogFor(controller);
  if (!dialog) {
    ServiceLog(LOG_ERR, "No window for %s", controller.windowNibName().c_str());
    return controller.windowEvent();
  }
  controller.attachWindow(dialog.get());
  controller.loadWindowIfNeeded();
  dialog->Refresh();
  dialog->centerOnScreen();
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
  dialog->exec();
  if (dialog->isVisible()) {
    // The modal session was ended from outside (the application is ending), not by the window:
    // unconfirmed, and the window closes as any window does.
    controller.compareAndSetWindowEvent(WindowEventOK, WindowEventNone);
    dialog->Close();
  }
  controller.detachWindow();
  return controller.windowEvent();
}

// With a page named: the line naming it (shortened as in the dialogs) above the alert's own text,
// and the whole line as the box's accessible description.
void QtDialogHost::AlertOnGuiThread(Alert alert, const std::string& shownHost, bool notSecure) {
  QMessageBox box;
  box.setWindowTitle(QStringLiteral("KestoXHRService"));
  box.setIcon(QMessageBox::Warning);
  box.setText(Text("ERROR_MSG_TITLE"));
  box.setTextFormat(Qt::PlainText);
  QString informative = Text(AlertTextKey(alert));
  if (!shownHost.empty()) {
    const RequestingHostText line = RequestingHostLine(shownHost, notSecure, box.font(), box.screen());
    informative = line.shown + QStringLiteral("\n\n") + informative;
    box.setAccessibleDescription(line.full);
  }
  box.setInformativeText(informative);
  box.setStandardButtons(QMessageBox::NoButton);
  box.addButton(Text("TEXT_OK"), QMessageBox::AcceptRole);
  box.setWindowModality(Qt::ApplicationModal);
  WidenMessageBox(box);
  box.show();
  box.raise();
  box.activateWindow();
  box.exec();
}

}  // namespace kx::qt
