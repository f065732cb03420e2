#pragma once
// Shows dialogs and alerts on the GUI thread for callers on any thread. A caller on another
// thread (the service thread) queues the showing to the GUI thread and waits; a caller on the GUI
// thread shows directly. One dialog at a time. Shutdown() (GUI thread, when the event loop has
// ended) releases every waiting caller: later showings end at once, unconfirmed.
#include <QObject>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "ui/DialogHost.h"
#include "ui/qt/Dialogs.h"

namespace kx::qt {

class QtDialogHost final : public QObject, public DialogHost {
 public:
  // Must be created on the GUI thread.
  QtDialogHost();
  ~QtDialogHost() override;

  std::int32_t ShowWindowWithController(TokenWindowController& controller) override;
  void ShowAlert(Alert alert) override;
  void ShowAlertFor(Alert alert, const std::string& shownHost, bool notSecure) override;

  // Releases every waiting caller; from then on nothing is shown.
  void Shutdown();
  bool isShutDown() const;

 private:
  // Runs `work` on the GUI thread and waits for it; false when released by Shutdown before it ran.
  bool RunOnGuiThread(const std::function<void()>& work);
  std::int32_t ShowOnGuiThread(TokenWindowController& controller);
  void AlertOnGuiThread(Alert alert, const std::string& shownHost = {}, bool notSecure = false);

  HeldKeyFilter mHeldKeys;  // on the application for the host's lifetime

  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  bool mShutDown = false;
  bool mBusy = false;     // a caller's showing is queued or running
  std::mutex mShowMutex;  // one dialog at a time across threads
};

}  // namespace kx::qt
