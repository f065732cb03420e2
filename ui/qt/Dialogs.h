#pragma once
// The Qt windows of the dialog controllers. A window is built for each showing from its
// controller's state (so a re-shown dialog keeps what was typed), binds itself to the controller
// while shown, and writes every edit back to it at once.
#include <QDialog>
#include <memory>
#include <string>

#include "ui/TokenWindowController.h"

class QBoxLayout;
class QFont;
class QScreen;
class QHBoxLayout;
class QLabel;
class QMessageBox;
class QPushButton;

namespace kx::qt {

class ControllerDialog : public QDialog, public WindowBinding {
 public:
  explicit ControllerDialog(TokenWindowController& controller);
  ~ControllerDialog() override;

  // WindowBinding. Refresh re-reads the line of the requesting host too. A timer is a QTimer of
  // the window's, which ends with the window at the latest.
  void Post(std::function<void()> update) override;
  std::unique_ptr<WindowTimer> StartTimer(std::chrono::milliseconds interval, std::function<void()> tick) override;
  void Close() override;
  void Refresh() override;
  void ShowNotice(NoticeStyle style, const std::string& key, std::function<void()> onDismiss) override;

  // Centres the window on its screen.
  void centerOnScreen();
  TokenWindowController& controller() const { return mController; }

 protected:
  // Re-reads the controller's visible state.
  virtual void refresh() {}
  // Called when the window becomes active (main) / stops being active.
  virtual void becameMain() {}
  virtual void resignedMain() {}
  // Called once when the window ends, however it ends, before the controller's windowWillClose:
  // the dialog hands its entry fields to the controller and wipes them.
  virtual void windowEnding() {}

  void done(int result) override;
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;

  // A push button that never becomes the dialog's default on focus.
  QPushButton* makeButton(const QString& title);
  // The dialog's OK button (the default, "btnOK") and its Cancel button ("btnCancel").
  struct OkCancel {
    QPushButton* ok;
    QPushButton* cancel;
  };
  OkCancel makeOkCancel();

  // The OK / Cancel row, right-aligned, OK the default button; with the offer to refuse the site
  // when the controller makes it (offerRefuseSite).
  QHBoxLayout* buttonRow(QPushButton* ok, QPushButton* cancel);
  // When the controller offers it (TokenWindowController::offersRefuseSite): "Refuse this site
  // until the agent restarts" at the start of `row` ("btnRefuseSite"), which ends the dialog as
  // `cancel` does and refuses the page's site.
  void offerRefuseSite(QBoxLayout* row, QPushButton* cancel);

  // The line that names the host of the page this dialog acts for, in bold on a band of its own
  // ("requestingHost"); the dialog places it above its question. Shown as plain text, never as
  // markup; hidden while the controller names no host (the tray's own dialogs).
  QLabel* makeRequestingHostLine();

 private:
  void showRequestingHost();

  TokenWindowController& mController;
  QLabel* mRequestingHost = nullptr;
  bool mClosing = false;
};

// Installed on the application by the dialog host: drops the repeats of Escape, Return and
// Enter on their way to a dialog or message box (of any key, for a dialog whose property
// kAnyKeyAnswers is true). A key that stays down — held, or pressed while its release never came
// (lost with the window it was sent to, focus gone mid-key) — repeats into whatever window gets
// the focus next, and would cancel or confirm every later dialog the moment it shows. Only a press
// of the person's own answers a dialog. GUI thread only.
class HeldKeyFilter final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Release {
    quint32 scanCode = 0;
    quint64 timestamp = 0;
  };
  Release mLastRelease;  // the last key release the application received
};

// Dialog property: any key the person presses answers the dialog (the replug dialog).
inline constexpr const char* kAnyKeyAnswers = "kxAnyKeyAnswers";

// The line naming the page a dialog or alert acts for ("Requested by HOST", "(not secure)" for a
// plain http page), in the current language: `full`, and `shown`, with a host too long for the
// line (at most 640 pixels in `font` made bold, and room on `screen`) shortened in its middle: its
// start, "…", and its end from the registrable domain on, which is never cut.
struct RequestingHostText {
  QString full;
  QString shown;
};
RequestingHostText RequestingHostLine(const std::string& host, bool notSecure, const QFont& font,
                                      const QScreen* screen);

// Gives a message box a comfortable minimum width (Qt wraps short texts very narrowly).
void WidenMessageBox(QMessageBox& box, int width = 360);

// The window for `controller` by its class; null for a controller this toolkit does not know.
std::unique_ptr<ControllerDialog> CreateDialogFor(TokenWindowController& controller);

}  // namespace kx::qt
