// Every dialog as a real window under Xvfb, kept as a screenshot in the build tree
// (tests/ui/screenshots): the windows a user sees, in the three languages where it matters.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QTableWidget>
#include <QTest>
#include <cstdlib>
#include <filesystem>

#include "app/AppDelegate.h"
#include "tests/ui/GuiDriver.h"
#include "tests/ui/GuiTestEnvironment.h"
#include "tests/ui/PageDialogs.h"
#include "tests/ui/XvfbServer.h"
#include "ui/CertificateDialog.h"
#include "ui/KeypadDialogs.h"
#include "ui/Localization.h"
#include "ui/PinDialogs.h"
#include "ui/ProgressDialogs.h"
#include "ui/qt/Pictures.h"

using namespace std::chrono_literals;
using kx::test::ShowAndDrive;

namespace {

// main creates this directory before the tests run: QPixmap::save does not create missing folders,
// so without that step Shoot would fail its assertion.
std::filesystem::path ScreenshotDir() { return KX_SCREENSHOT_DIR; }

// Lets the window paint, then saves what the X server shows in `area` (plus a margin).
void Shoot(const QRect& area, const std::string& name) {
  // The wait runs events instead of sleeping, because widgets are painted from this thread's event
  // loop; a plain sleep would leave the window blank.
  const auto until = std::chrono::steady_clock::now() + 400ms;
  kx::test::RunEventsUntil([&] { return std::chrono::steady_clock::now() > until; });
  QScreen* screen = QGuiApplication::primaryScreen();
  // A 300x200 window at (400, 300) gives a 316x216 grab at (392, 292). One at (0, 0) is cut back
  // to 308x208, since the intersection drops the margin that lies off the screen.
  const QRect grab = area.adjusted(-8, -8, 8, 8).intersected(screen->geometry());
  // Window id 0 grabs from the screen itself and not from one widget, so a message box lying over
  // a dialog is in the picture too.
  const QPixmap shot = screen->grabWindow(0, grab.x(), grab.y(), grab.width(), grab.height());
  const auto file = ScreenshotDir() / (name + ".png");
  // A failed ASSERT returns from this helper and not from the test, so the caller still goes on to
  // close its dialog.
  ASSERT_TRUE(shot.save(QString::fromStdString(file.string()))) << file;
  // Catches a window that came up far too small. The margin adds up to 16 pixels, so at a pixel
  // ratio of 1 the window itself must be at least 105 wide.
  EXPECT_GT(shot.width(), 120) << name;
}

// frameGeometry is in screen coordinates for a top-level window and includes a window manager's
// frame if there is one, which suits a grab from the screen.
void ShootDialog(QWidget* dialog, const std::string& name) { Shoot(dialog->frameGeometry(), name); }

class Gallery : public ::testing::Test {
 protected:
  void SetUp() override { kx::SetLanguageBundle("en"); }
  // GoogleTest runs this after a fatal assertion too, so a language chosen halfway through a test
  // does not stay set for the next one.
  void TearDown() override { kx::SetLanguageBundle(std::nullopt); }
  kx::qt::QtDialogHost host;
};

TEST_F(Gallery, PinDialogs) {
  LoginTokenWindowController login;
  ShowAndDrive(host, login, [](QDialog* d) {
    // The field is found by its Qt object name; if the dialog's name for it changes, findChild
    // returns null and this line has nothing to type into.
    QTest::keyClicks(d->findChild<QLineEdit*>(QStringLiteral("txtPassword")), "1234");
    ShootDialog(d, "login");
    d->reject();
  });
  for (const char* language : {"en", "zh-Hant"}) {
    kx::SetLanguageBundle(language);
    // The name is set through the class, not through an object, so it is set before the controller
    // is built and again on each round. Its mix of Latin and Chinese letters needs fonts for both.
    CLoginTokenWindowController::setCommonName("Alice Chen 陳");
    CLoginTokenWindowController named;
    ShowAndDrive(host, named, [&](QDialog* d) {
      ShootDialog(d, std::string("login-common-name-") + language);
      d->reject();
    });
  }
  // What the token says about its PIN, above the PIN field.
  for (const auto& [language, key] :
       {std::pair{"en", "ERROR_MSG_PIN_FINAL_TRY"}, std::pair{"zh-Hant", "ERROR_MSG_PIN_COUNT_LOW"},
        std::pair{"zh-Hans", "ERROR_MSG_PIN_FINAL_TRY"}}) {
    // The file name carries the language but not the key. A second key for the same language would
    // overwrite the first picture unless the name is extended.
    kx::SetLanguageBundle(language);
    CLoginTokenWindowController::setCommonName("Alice Chen 陳");
    CLoginTokenWindowController warned;
    warned.warningKey = key;
    ShowAndDrive(host, warned, [&](QDialog* d) {
      ShootDialog(d, std::string("login-pin-warning-") + language);
      d->reject();
    });
  }
  kx::SetLanguageBundle("en");
  ChangeTokenPINWindowController change;
  change.txtOldPIN = "12345678";
  change.FocusIndex = 1;
  ShowAndDrive(host, change, [](QDialog* d) {
    ShootDialog(d, "change-pin");
    d->reject();
  });
}

TEST_F(Gallery, KeypadDialogs) {
  for (const char* language : {"en", "zh-Hant", "zh-Hans"}) {
    kx::SetLanguageBundle(language);
    ShowGrdWindowController pad;
    ShowAndDrive(host, pad, [&](QDialog* d) {
      ShootDialog(d, std::string("keypad-") + language);
      if (std::string(language) == "en") {
        // A digit key: the notice over the dialog.
        for (int k = 0; k < 10; ++k) {
          // Looks for the first of btnNum0 to btnNum9 whose label is a single character and clicks
          // just that one. If no label qualifies nothing is clicked, and the check for a message
          // box below reports it.
          auto* key = d->findChild<QPushButton*>(QStringLiteral("btnNum%1").arg(k));
          if (key->text().size() == 1) {
            QTest::mouseClick(key, Qt::LeftButton);
            break;
          }
        }
        auto boxes = d->findChildren<QMessageBox*>();
        ASSERT_FALSE(boxes.isEmpty());
        // The box can exist as a child of the dialog before it is on the screen, so its visibility
        // is awaited before the grab.
        kx::test::RunEventsUntil([&] { return boxes.front()->isVisible(); }, 2s);
        // The union of both frames keeps the whole notice in the picture even where it reaches
        // past the dialog's edge.
        Shoot(d->frameGeometry().united(boxes.front()->frameGeometry()), "keypad-wrong-key-notice");
        kx::test::DismissMessageBox(boxes.front());
      }
      d->reject();
    });
  }
  kx::SetLanguageBundle("en");
  ShowExGrdWindowController extended;
  extended.setLoginCallback([](const std::string&) { return 0; });
  ShowAndDrive(host, extended, [](QDialog* d) {
    QTest::keyClicks(d->findChild<QLineEdit*>(QStringLiteral("tfPassword")), "1234");
    ShootDialog(d, "keypad-extended");
    d->reject();
  });
}

TEST_F(Gallery, CertificateSelection) {
  SelectCertificationController select;
  select.setData({
      {"Alice Chen", "Kesto Demo Issuing CA", "4F2A19C0", "20240131160000Z", "20270131155959Z", false},
      {"Alice Chen", "Kesto Demo Issuing CA", "1B07", "20210101000000Z", "20230101000000Z", true},
      {"Alice Chen (signing)", "Kesto Demo Issuing CA G2", "7E11AA0B33", "20250301080000Z", "20280301075959Z", false},
  });
  ShowAndDrive(host, select, [](QDialog* d) {
    // Selected before the grab so that the picture also shows how a chosen row is drawn.
    d->findChild<QTableWidget*>(QStringLiteral("mCertList"))->selectRow(0);
    ShootDialog(d, "select-certificate");
    d->reject();
  });
}

// Names as the lookups give them (OpenSSL's escapes for Chinese), a long one, and certificates
// expired and not yet valid by their dates.
TEST_F(Gallery, CertificateSelectionNamesAndValidity) {
  // All three rows pass false as their last value, unlike the second row of the test above. A
  // difference between them must therefore come from the dates: the second ended on 2023-01-01 and
  // the third starts on 2098-03-01.
  SelectCertificationController select;
  select.setData({
      {"\\U53F0\\U7063\\U96FB\\U5B50\\U6191\\U8B49 \\U9673\\U5927\\U6587", "\\U4E2D\\U83EF\\U96FB\\U4FE1 CA",
       "4F2A19C0", "20240131160000Z", "20990131155959Z", false},
      {"Alice Chen, Kesto Demo Department of Very Long Organisational Unit Names", "Kesto Demo Issuing CA", "1B07",
       "20210101000000Z", "20230101000000Z", false},
      {"Alice Chen (next year)", "Kesto Demo Issuing CA G2", "7E11AA0B33", "20980301080000Z", "20990301075959Z", false},
  });
  ShowAndDrive(host, select, [](QDialog* d) {
    d->findChild<QTableWidget*>(QStringLiteral("mCertList"))->selectRow(0);
    ShootDialog(d, "select-certificate-names-validity");
    d->reject();
  });
}

// From the keyboard: Cancel reached with Tab (drawn unlike the default OK), a focused pad key, and
// a dialog for a legal 241-character host.
TEST_F(Gallery, KeyboardFocusAndALongHost) {
  LoginTokenWindowController login;
  // The length is 63 + 1 + 63 + 1 + 63 + 1 + 37 + 12 = 241. A DNS label may have at most 63
  // characters, so the three long ones are at the limit.
  login.setRequestingHost(std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                          std::string(37, 'd') + ".bank.com.tw");
  ShowAndDrive(host, login, [](QDialog* d) {
    // Types into whatever has the focus when the dialog opens, so no field name is needed here,
    // but some widget must have taken the focus.
    QTest::keyClicks(d->focusWidget(), "1234");
    d->findChild<QPushButton*>(QStringLiteral("btnCancel"))->setFocus();
    ShootDialog(d, "login-long-host-cancel-focused");
    d->reject();
  });
  ShowGrdWindowController pad;
  ShowAndDrive(host, pad, [](QDialog* d) {
    d->findChild<QPushButton*>(QStringLiteral("btnNum4"))->setFocus();
    ShootDialog(d, "keypad-key-focused");
    d->reject();
  });
}

// The two dialogs that refresh on their window's timer, after some turns, in every language.
TEST_F(Gallery, SignProgressAndReplug) {
  for (const std::string language : {"en", "zh-Hant", "zh-Hans"}) {
    kx::SetLanguageBundle(language);
    SignProgressWindowController progress(5);
    progress.taskProgress(2);
    ShowAndDrive(host, progress, [&](QDialog* d) {
      // The first value was set before the window existed and this one arrives while it is open,
      // so the picture depends on the refresh and not just on the opening state.
      progress.taskProgress(3);  // shown at the next turn of the timer
      const auto until = std::chrono::steady_clock::now() + 600ms;
      kx::test::RunEventsUntil([&] { return std::chrono::steady_clock::now() > until; });
      ShootDialog(d, "sign-progress-" + language);
      d->reject();
    });
    progress.taskFinished();

    for (const auto& [event, name] : {std::pair{0, "replug-eject-"}, std::pair{1, "replug-insert-"}}) {
      ReplugTokenWindowController replug;
      replug.tokenEvent = event;
      ShowAndDrive(host, replug, [&](QDialog* d) {
        const auto until = std::chrono::steady_clock::now() + 1200ms;  // the countdown has moved on
        kx::test::RunEventsUntil([&] { return std::chrono::steady_clock::now() > until; });
        // name is a plain C string; the sum works because language is a std::string in this loop.
        ShootDialog(d, name + language);
        replug.doCancel();
      });
    }
  }
}

// Each dialog a page brings up, with the line that names the page's host, in every language.
TEST_F(Gallery, PageDialogsWithTheRequestingHost) {
  for (const char* language : {"en", "zh-Hant", "zh-Hans"}) {
    kx::SetLanguageBundle(language);
    for (const auto& dialog : kx::test::PageDialogs()) {
      // This local keeps the controller alive until ShowAndDrive has returned, as the dialog is
      // driven through a reference to it.
      const auto controller = dialog.make();
      controller->setRequestingHost("www.bank.example");
      ShowAndDrive(host, *controller, [&](QDialog* d) {
        ShootDialog(d, std::string(dialog.name) + "-host-" + language);
        d->reject();
      });
    }
  }
}

// Shows the alert for a page from another thread, as a handler does, and keeps its screenshot.
void ShootAlert(kx::qt::QtDialogHost& host, kx::Alert alert, const std::string& name) {
  // The thread captures the parameters by reference; that holds because it has been joined before
  // this function returns.
  std::thread caller([&] { host.ShowAlertFor(alert, "www.bank.example", false); });
  QTimer poll;
  poll.setInterval(50);
  bool shot = false;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (auto* box = kx::test::ActiveModal<QMessageBox>(); box != nullptr && !shot) {
      // Set before Shoot, which runs events for 400 ms: the 50 ms timer can fire again in that
      // time and would otherwise start further shots of the same box.
      shot = true;
      Shoot(box->frameGeometry(), name);
      kx::test::DismissMessageBox(box);
    }
  });
  poll.start();
  std::atomic<bool> done{false};
  // Joining the caller on this thread would stop the event loop that has to show and dismiss the
  // box. A second thread waits instead and sets the atomic flag last, which ends the loop below.
  std::thread joiner([&] {
    caller.join();
    done = true;
  });
  kx::test::RunEventsUntil([&] { return done.load(); });
  // Returns almost at once, since the flag is the thread's last step, but it is still required:
  // destroying a joinable std::thread ends the process.
  joiner.join();
  poll.stop();
  EXPECT_TRUE(shot) << name;
}

TEST_F(Gallery, AlertAndTrayMenu) {
  for (const std::string language : {"en", "zh-Hant", "zh-Hans"}) {
    kx::SetLanguageBundle(language);
    ShootAlert(host, kx::Alert::PasswordIncorrect, "alert-pin-incorrect-" + language);
    ShootAlert(host, kx::Alert::PasswordLengthInvalid, "alert-pin-length-" + language);
  }
  kx::SetLanguageBundle("en");

  // The About item's panel.
  kx::AppDelegate delegate(kx::AppOptions{}, nullptr);
  bool aboutShot = false;
  // Armed before the panel is opened, because it has to fire while the call below is still showing
  // the box. If it found no box, aboutShot stays false and the test fails.
  QTimer::singleShot(300, [&] {
    if (auto* box = kx::test::ActiveModal<QMessageBox>()) {
      Shoot(box->frameGeometry(), "about");
      aboutShot = true;
      kx::test::DismissMessageBox(box);
    }
  });
  delegate.orderFrontStandardAboutPanelEx();
  EXPECT_TRUE(aboutShot);

  // The tray's menu as the tray builds it (About, Language, Exit), in every language.
  for (const std::string language : {"en", "zh-Hant", "zh-Hans"}) {
    kx::SetLanguageBundle(language);
    QMenu menu;
    menu.addAction(kx::qt::StatusBarButtonImage(), QString::fromStdString(kx::LocalizedString("TEXT_ABOUT")));
    QMenu* languages = menu.addMenu(QString::fromStdString(kx::LocalizedString("MENU_LANGUAGE")));
    for (const char* ownName : {"English", "繁體中文", "简体中文"}) languages->addAction(QString::fromUtf8(ownName));
    menu.addSeparator();
    auto* exit = menu.addAction(QString::fromStdString(kx::LocalizedString("TEXT_EXIT")));
    exit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    exit->setShortcutVisibleInContextMenu(true);
    // popup returns at once, unlike exec, so the code can go on to open the submenu beside it.
    menu.popup(QPoint(400, 300));
    // Index 1 is the language submenu: About is 0, the separator 2 and Exit 3. A new entry above
    // it would shift this number.
    menu.setActiveAction(menu.actions()[1]);
    languages->popup(menu.geometry().topRight());
    Shoot(menu.geometry().united(languages->geometry()), "tray-menu-" + language);
    languages->close();
    menu.close();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Lives until main returns, so the server outlasts the whole test run.
  kx::test::XvfbServer xvfb;
  if (xvfb.display().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  // Both variables must be set before a QApplication is built, because Qt reads them at that
  // point. The final 1 replaces values inherited from the caller's shell, such as a real display.
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  std::filesystem::create_directories(ScreenshotDir());
  return RunGuiTestsInPrivateHome(argc, argv);
}
