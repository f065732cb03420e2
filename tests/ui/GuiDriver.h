#pragma once
// Drives dialogs shown through the Qt dialog host the way the agent shows them: the caller waits
// on another thread while this (the GUI) thread runs the modal session and a timer plays the
// user's part.
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "ui/TokenWindowController.h"
#include "ui/qt/QtDialogHost.h"

namespace kx::test {

// The modal widget on top, once it is of type T.
template <class T>
T* ActiveModal() {
  return qobject_cast<T*>(QApplication::activeModalWidget());
}

// Waits (running events) until `done` holds or the time runs out.
inline bool RunEventsUntil(const std::function<bool()>& done,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Shows `controller` from a service-like thread; `drive` runs on the GUI thread once the dialog
// is the active modal widget (from a timer inside the modal session). Returns the outcome.
inline std::int32_t ShowAndDrive(qt::QtDialogHost& host, TokenWindowController& controller,
                                 const std::function<void(QDialog*)>& drive) {
  std::atomic<bool> finished{false};
  std::atomic<std::int32_t> outcome{-1};
  std::thread caller([&] {
    outcome = host.ShowWindowWithController(controller);
    finished = true;
  });
  bool driven = false;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (driven) return;
    if (auto* dialog = ActiveModal<QDialog>(); dialog != nullptr && !qobject_cast<QMessageBox*>(dialog)) {
      driven = true;
      drive(dialog);
    }
  });
  poll.start();
  const bool ended = RunEventsUntil([&] { return finished.load(); });
  poll.stop();
  if (!ended) {
    // Unblock the caller so the test fails instead of hanging.
    if (auto* dialog = ActiveModal<QDialog>()) dialog->reject();
    RunEventsUntil([&] { return finished.load(); }, std::chrono::seconds(5));
  }
  caller.join();
  return outcome.load();
}

// Clicks the first button of the message box on top (a notice or an alert).
inline bool DismissMessageBox(QMessageBox* box) {
  if (box == nullptr || box->buttons().isEmpty()) return false;
  box->buttons().front()->click();
  return true;
}

}  // namespace kx::test
