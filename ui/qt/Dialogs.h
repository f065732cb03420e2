#pragma once
// The Qt windows of the dialog controllers. A window is built for each showing from its
// controller's state (so a re-shown dialog keeps what was typed), binds itself to the controller
// while shown, and writes every edit back to it at once.
#include <QDialog>
#include <memory>

#include "ui/TokenWindowController.h"

class QMessageBox;
class QPushButton;

namespace kx::qt {

class ControllerDialog : public QDialog, public WindowBinding {
 public:
  explicit ControllerDialog(TokenWindowController& controller);
  ~ControllerDialog() override;

  // WindowBinding.
  void Post(std::function<void()> update) override;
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

 private:
  TokenWindowController& mController;
  bool mClosing = false;
};

// Gives a message box a comfortable minimum width (Qt wraps short texts very narrowly).
void WidenMessageBox(QMessageBox& box, int width = 360);

// The window for `controller` by its class; null for a controller this toolkit does not know.
std::unique_ptr<ControllerDialog> CreateDialogFor(TokenWindowController& controller);

}  // namespace kx::qt
