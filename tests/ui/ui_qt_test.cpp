// The Qt dialogs driven like a user would, shown through the Qt dialog host from a waiting thread.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QHeaderView>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QStyleOptionButton>
#include <QTableWidget>
#include <QTest>
#include <cmath>
#include <map>

#include "tests/ui/GuiDriver.h"
#include "tests/ui/PageDialogs.h"
#include "ui/CertificateDialog.h"
#include "ui/KeypadDialogs.h"
#include "ui/Localization.h"
#include "ui/PinDialogs.h"
#include "ui/ProgressDialogs.h"
#include "ui/qt/QtText.h"
#include "ui/qt/SecretText.h"
#include "ui/qt/UserSettings.h"

using namespace std::chrono_literals;
using kx::test::ActiveModal;
using kx::test::ShowAndDrive;

namespace {

// The name may be reused in another test source because each one sits in an unnamed namespace. As
// there, the list needs at least one number, and its last number repeats.
class SequenceRandom final : public kx::RandomSource {
 public:
  explicit SequenceRandom(std::vector<std::uint32_t> values) : mValues(std::move(values)) {}
  // std::min returns a reference to a temporary here, which is fine because it is read before the
  // full expression ends.
  std::uint32_t Next32() override { return mValues[std::min(mNext++, mValues.size() - 1)]; }

 private:
  std::vector<std::uint32_t> mValues;
  std::size_t mNext = 0;
};

template <class T>
T* Child(QDialog* dialog, const char* name) {
  // The search goes by object name and type through the whole widget tree and gives null when
  // either differs. Most callers use the result directly, so renaming a widget in a dialog breaks
  // these tests at run time and not at compile time.
  return dialog->findChild<T*>(QString::fromLatin1(name));
}

// A window-modal notice of `dialog`, or null.
QMessageBox* Notice(QDialog* dialog) {
  for (auto* box : dialog->findChildren<QMessageBox*>()) {
    // Hidden boxes are passed over, so a notice that was dismissed but still hangs on the dialog
    // is not taken for the current one.
    if (box->isVisible()) return box;
  }
  return nullptr;
}

// The tests compare texts with those of the current language, so the language is fixed before each
// test and released after it. The host lives as long as one test, so nothing carries over to the
// next.
class QtDialogs : public ::testing::Test {
 protected:
  void SetUp() override { kx::SetLanguageBundle("en"); }
  void TearDown() override { kx::SetLanguageBundle(std::nullopt); }
  kx::qt::QtDialogHost host;
};

TEST_F(QtDialogs, LoginConfirmCancelAndWindowClose) {
  struct Case {
    const char* name;
    std::function<void(QDialog*)> act;
    std::int32_t outcome;
  };
  const Case cases[] = {
      {"confirm", [](QDialog* d) { QTest::mouseClick(Child<QPushButton>(d, "btnOK"), Qt::LeftButton); }, 3},
      {"enter key", [](QDialog* d) { QTest::keyClick(Child<QLineEdit>(d, "txtPassword"), Qt::Key_Return); }, 3},
      {"cancel", [](QDialog* d) { QTest::mouseClick(Child<QPushButton>(d, "btnCancel"), Qt::LeftButton); }, 2},
      {"escape", [](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }, 2},
      {"window close", [](QDialog* d) { d->close(); }, 0},
  };
  for (const Case& c : cases) {
    LoginTokenWindowController login;
    QString leftInField = QStringLiteral("unread");
    const auto outcome = ShowAndDrive(host, login, [&](QDialog* d) {
      EXPECT_EQ(d->windowTitle(), kx::qt::Text("LOGIN_WINDOW_TITLE"));
      auto* field = Child<QLineEdit>(d, "txtPassword");
      ASSERT_NE(field, nullptr);
      EXPECT_EQ(field->echoMode(), QLineEdit::Password);
      QTest::keyClicks(field, "12345678");
      c.act(d);
      leftInField = field->text();  // the window has ended: the field is wiped
    });
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(login.txtPassword.view(), "12345678") << c.name;
    EXPECT_EQ(leftInField, QString()) << c.name;
  }
}

// What the token says about its PIN is written in the PIN dialog, above the PIN field, in each
// language; without it there is no such line.
TEST_F(QtDialogs, ThePinDialogSaysWhatTheTokenSaysAboutItsPin) {
  const struct {
    const char* language;
    const char* key;
    const char* text;  // "" for none
  } cases[] = {
      {"en", "ERROR_MSG_PIN_COUNT_LOW", "Wrong PIN: few tries left"},
      {"en", "ERROR_MSG_PIN_FINAL_TRY", "Wrong PIN: the next wrong PIN locks the token"},
      {"zh-Hant", "ERROR_MSG_PIN_FINAL_TRY", "PIN 碼錯誤：再輸錯一次，載具即鎖定"},
      {"zh-Hans", "ERROR_MSG_PIN_COUNT_LOW", "PIN 码错误：剩余的尝试次数不多"},
      {"en", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + c.key);
    kx::SetLanguageBundle(c.language);
    LoginTokenWindowController login;
    login.warningKey = c.key;
    QString shown = QStringLiteral("no line");
    ShowAndDrive(host, login, [&](QDialog* d) {
      if (auto* warning = Child<QLabel>(d, "pinWarning")) shown = warning->text();
      QTest::keyClick(d, Qt::Key_Escape);
    });
    EXPECT_EQ(shown.toStdString(), *c.text ? std::string(c.text) : std::string("no line"));
  }
}

// The PIN pad's notice says where to type the PIN, in each language, and closes by itself once the
// login on the reader has returned.
TEST_F(QtDialogs, ThePinPadNoticeSaysWhereToTypeAndClosesWhenTheLoginReturns) {
  const std::pair<const char*, const char*> texts[] = {{"en", "Enter your PIN on the reader's keypad"},
                                                       {"zh-Hant", "請在讀卡機的按鍵上輸入您的 PIN 碼"},
                                                       {"zh-Hans", "请在读卡器的键盘上输入您的 PIN 码"}};
  for (const auto& [language, text] : texts) {
    SCOPED_TRACE(language);
    kx::SetLanguageBundle(language);
    kx::PinPadWindowController notice;
    QString shown;
    const auto outcome = ShowAndDrive(host, notice, [&](QDialog* d) {
      if (auto* message = Child<QLabel>(d, "txtPinPadMessage")) shown = message->text();
      notice.loginReturned();  // the next turn of its timer closes it
    });
    EXPECT_EQ(shown.toStdString(), text);
    EXPECT_EQ(outcome, 3);
  }
}

// Return or Enter on a focused button presses that button, never the dialog's OK: a Cancel reached
// with Tab must not send the PIN typed (each wrong try costs one of the token's few tries).
TEST_F(QtDialogs, ReturnOnAFocusedButtonPressesThatButton) {
  const std::pair<const char*, Qt::Key> buttons[] = {
      {"btnCancel", Qt::Key_Return}, {"btnCancel", Qt::Key_Enter}, {"btnRefuseSite", Qt::Key_Return}};
  for (const auto& dialog : kx::test::PageDialogs()) {
    if (std::string_view(dialog.name) == "replug") continue;  // any key cancels it
    for (const auto& pressed : buttons) {
      const char* const button = pressed.first;  // named, not bound: lambdas below capture them
      const Qt::Key key = pressed.second;
      SCOPED_TRACE(std::string(dialog.name) + " " + button + (key == Qt::Key_Enter ? " Enter" : " Return"));
      const auto controller = dialog.make();
      controller->setOffersRefuseSite(true);
      QString focused;
      const auto outcome = ShowAndDrive(host, *controller, [&](QDialog* d) {
        if (auto* field = qobject_cast<QLineEdit*>(d->focusWidget())) QTest::keyClicks(field, "12345678");
        Child<QPushButton>(d, button)->setFocus();
        focused = d->focusWidget() != nullptr ? d->focusWidget()->objectName() : QString();
        QTest::keyClick(d->focusWidget(), key);
        QApplication::processEvents();
        if (d->isVisible()) d->close();  // neither button pressed: the test fails on the outcome
      });
      EXPECT_EQ(focused, QString::fromLatin1(button));
      EXPECT_EQ(outcome, WindowEventCancel);
      EXPECT_EQ(controller->refuseSiteChosen(), std::string_view(button) == "btnRefuseSite");
    }
  }
  // The way a person gets there in the PIN dialog: the PIN, Tab past OK to Cancel, Return.
  LoginTokenWindowController login;
  QString focused;
  const auto outcome = ShowAndDrive(host, login, [&](QDialog* d) {
    QTest::keyClicks(d->focusWidget(), "12345678");
    QTest::keyClick(d->focusWidget(), Qt::Key_Tab);
    QTest::keyClick(d->focusWidget(), Qt::Key_Tab);
    focused = d->focusWidget()->objectName();
    QTest::keyClick(d->focusWidget(), Qt::Key_Return);
    QApplication::processEvents();
    if (d->isVisible()) d->close();
  });
  EXPECT_EQ(focused, QStringLiteral("btnCancel"));
  EXPECT_EQ(outcome, WindowEventCancel);
}

TEST_F(QtDialogs, ReShownDialogKeepsItsFieldsButClosingItIsNoConfirm) {
  // The name is set on the class rather than on an object, and before the dialog's controller is
  // created.
  CLoginTokenWindowController::setCommonName("Alice Chen");
  CLoginTokenWindowController login;
  EXPECT_EQ(ShowAndDrive(host, login,
                         [](QDialog* d) {
                           QTest::keyClicks(Child<QLineEdit>(d, "txtPassword"), "0000");
                           QTest::mouseClick(Child<QPushButton>(d, "btnOK"), Qt::LeftButton);
                         }),
            3);
  QString shownName, shownPin;
  // Second showing, closed with the window control: the 3 of the first showing does not count.
  EXPECT_EQ(ShowAndDrive(host, login,
                         [&](QDialog* d) {
                           // The field was wiped when the first showing ended, so the text found
                           // here was filled in again from the controller.
                           shownPin = Child<QLineEdit>(d, "txtPassword")->text();
                           for (auto* label : d->findChildren<QLabel*>()) {
                             if (label->text() == QStringLiteral("Alice Chen")) shownName = label->text();
                           }
                           d->close();
                         }),
            WindowEventNone);
  EXPECT_EQ(shownPin, QStringLiteral("0000"));
  EXPECT_EQ(shownName, QStringLiteral("Alice Chen"));
}

TEST_F(QtDialogs, ChangePinFocusFollowsFocusIndex) {
  // Index 7 lies outside the three fields and must lead to the old PIN, like 0. The expected name
  // is looked up through focusedField(), so the window and the controller are checked against each
  // other.
  for (int index : {0, 1, 2, 7}) {
    ChangeTokenPINWindowController change;
    change.txtOldPIN = "old12345";
    change.FocusIndex = index;
    QString focused, oldShown;
    ShowAndDrive(host, change, [&](QDialog* d) {
      if (QWidget* w = d->focusWidget()) focused = w->objectName();
      // The field is read before the "x" is typed, because for the indexes 0 and 7 the key press
      // goes into this very field.
      oldShown = Child<QLineEdit>(d, "txtOldPIN")->text();
      QTest::keyClicks(d->focusWidget(), "x");
      QTest::mouseClick(Child<QPushButton>(d, "btnCancel"), Qt::LeftButton);
    });
    const char* expected[] = {"txtOldPIN", "txtNewPIN1", "txtNewPIN2"};
    EXPECT_EQ(focused, QString::fromLatin1(expected[change.focusedField()])) << index;
    EXPECT_EQ(oldShown, QStringLiteral("old12345"));
    EXPECT_EQ(change.windowEvent(), 2);
  }
}

TEST_F(QtDialogs, KeypadRefusesDigitAndDecoyAndConfirmsWithLowerCaseCaptcha) {
  ShowGrdWindowController pad;
  // Captcha "19ANPZ", digits rotated by 3, confirm key at position 7.
  pad.setRandomSource(std::make_shared<SequenceRandom>(std::vector<std::uint32_t>{0, 8, 9, 22, 23, 33, 3, 7}));
  std::vector<QString> notices;
  const auto outcome = ShowAndDrive(host, pad, [&](QDialog* d) {
    EXPECT_EQ(Child<QPushButton>(d, "btnGenerateCaptcha")->text(), QStringLiteral("19ANPZ"));
    EXPECT_EQ(Child<QLineEdit>(d, "tfPin")->placeholderText(), kx::qt::Text("IDS_INPUT_BMNUM"));
    // A rotation of 3 puts (0 + 10 - 3) mod 10 = 7 on the first key, and the confirm key takes
    // place 7, where the 4 would have been.
    EXPECT_EQ(Child<QPushButton>(d, "btnNum0")->text(), QStringLiteral("7"));
    EXPECT_EQ(Child<QPushButton>(d, "btnNum7")->text(), kx::qt::Text("IDS_BTN_CONFIRM"));
    QTest::keyClicks(Child<QLineEdit>(d, "tfPin"), "19anpz");
    // Place 3 holds the digit 0, and btnConfirm is the decoy. The captcha is typed correctly
    // beforehand, so both refusals are due to the key alone.
    for (const char* refused : {"btnNum3", "btnConfirm"}) {
      QTest::mouseClick(Child<QPushButton>(d, refused), Qt::LeftButton);
      QMessageBox* box = Notice(d);
      ASSERT_NE(box, nullptr) << refused;
      // A window-modal notice does not hold up the click that opened it, so the code can look at
      // the box on the very next line.
      EXPECT_EQ(box->windowModality(), Qt::WindowModal);
      notices.push_back(box->text());
      kx::test::DismissMessageBox(box);
      // The events left over from the dismissal are handled first, so the next click meets a
      // dialog that is no longer covered by a notice.
      QApplication::processEvents();
    }
    // The captcha typed at the start still counts: neither refusal cleared the field.
    QTest::mouseClick(Child<QPushButton>(d, "btnNum7"), Qt::LeftButton);
  });
  EXPECT_EQ(outcome, 3);
  EXPECT_EQ(notices, (std::vector<QString>{kx::qt::Text("IDS_ERROR_WRONG_CLICK"), kx::qt::Text("IDS_NOT_PRESS_ME")}));
}

QString AccessibleText(QWidget* widget, QAccessible::Text kind) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
  return accessible != nullptr ? accessible->text(kind) : QString();
}

// The keypad from the keyboard alone, as a screen reader user meets it: Tab reaches the ten keys
// after the field and before the decoy; each key is named by its label, the code can be read; the
// focused key is drawn differently; only the confirm key confirms, pressed with Space or Return.
TEST_F(QtDialogs, KeypadIsUsableFromTheKeyboardAlone) {
  for (const Qt::Key press : {Qt::Key_Space, Qt::Key_Return}) {
    SCOPED_TRACE(press == Qt::Key_Space ? "Space" : "Return");
    ShowGrdWindowController pad;
    // Captcha "19ANPZ", digits rotated by 3, confirm key at position 7.
    pad.setRandomSource(std::make_shared<SequenceRandom>(std::vector<std::uint32_t>{0, 8, 9, 22, 23, 33, 3, 7}));
    QStringList tabOrder, keyNames, notices;
    QString captchaName, fieldDescription;
    bool focusShows = false;
    const auto outcome = ShowAndDrive(host, pad, [&](QDialog* d) {
      captchaName = AccessibleText(Child<QPushButton>(d, "btnGenerateCaptcha"), QAccessible::Name);
      fieldDescription = AccessibleText(Child<QLineEdit>(d, "tfPin"), QAccessible::Description);
      for (int k = 0; k < 10; ++k)
        keyNames << AccessibleText(Child<QPushButton>(d, QStringLiteral("btnNum%1").arg(k).toLatin1()),
                                   QAccessible::Name);
      // The focus is drawn only in the active window: wait until the dialog is it.
      d->activateWindow();
      EXPECT_TRUE(QTest::qWaitForWindowActive(d, 2000));
      QTest::keyClicks(d->focusWidget(), "19ANPZ");
      auto* key3 = Child<QPushButton>(d, "btnNum3");
      QApplication::processEvents();
      const QImage unfocused = key3->grab().toImage();
      for (int i = 0; i < 12 && d->focusWidget()->objectName() != QStringLiteral("btnCancel"); ++i) {
        QTest::keyClick(d->focusWidget(), Qt::Key_Tab);
        tabOrder << d->focusWidget()->objectName();
        if (d->focusWidget() == key3) {
          QApplication::processEvents();
          focusShows = key3->grab().toImage() != unfocused;
        }
      }
      // A digit key and the decoy pressed from the keyboard are refused as with the mouse.
      for (const char* refused : {"btnNum3", "btnConfirm"}) {
        Child<QPushButton>(d, refused)->setFocus();
        QTest::keyClick(d->focusWidget(), press);
        QMessageBox* box = Notice(d);
        if (box == nullptr) continue;
        notices << box->text();
        kx::test::DismissMessageBox(box);
        QApplication::processEvents();
      }
      Child<QPushButton>(d, "btnNum7")->setFocus();
      QTest::keyClick(d->focusWidget(), press);
      QApplication::processEvents();
      if (d->isVisible()) d->close();
    });
    EXPECT_EQ(outcome, WindowEventOK);
    EXPECT_EQ(captchaName, QStringLiteral("Code to type: 1 9 A N P Z"));
    EXPECT_EQ(fieldDescription, QStringLiteral("Code to type: 1 9 A N P Z"));
    EXPECT_EQ(keyNames, (QStringList{"7", "8", "9", "0", "1", "2", "3", "Confirm", "5", "6"}));
    EXPECT_EQ(tabOrder, (QStringList{"btnNum0", "btnNum1", "btnNum2", "btnNum3", "btnNum4", "btnNum5", "btnNum6",
                                     "btnNum7", "btnNum8", "btnNum9", "btnConfirm", "btnCancel"}));
    EXPECT_TRUE(focusShows);
    EXPECT_EQ(notices, (QStringList{kx::qt::Text("IDS_ERROR_WRONG_CLICK"), kx::qt::Text("IDS_NOT_PRESS_ME")}));
  }
}

// Within the pad the arrow keys move the focus over its two rows of five keys, stopping at its edges.
TEST_F(QtDialogs, ArrowKeysMoveWithinThePad) {
  const std::pair<Qt::Key, const char*> moves[] = {
      {Qt::Key_Right, "btnNum1"}, {Qt::Key_Down, "btnNum6"}, {Qt::Key_Down, "btnNum6"}, {Qt::Key_Left, "btnNum5"},
      {Qt::Key_Left, "btnNum5"},  {Qt::Key_Up, "btnNum0"},   {Qt::Key_Up, "btnNum0"},
  };
  ShowGrdWindowController pad;
  QStringList reached;
  ShowAndDrive(host, pad, [&](QDialog* d) {
    Child<QPushButton>(d, "btnNum0")->setFocus();
    for (const auto& [key, expected] : moves) {
      QTest::keyClick(d->focusWidget(), key);
      reached << d->focusWidget()->objectName();
    }
    d->reject();
  });
  QStringList expected;
  for (const auto& [key, name] : moves) expected << QString::fromLatin1(name);
  EXPECT_EQ(reached, expected);
}

TEST_F(QtDialogs, KeypadWrongCaptchaRedrawsAfterTheNoticeThenCancel) {
  ShowGrdWindowController pad;
  pad.setRandomSource(
      std::make_shared<SequenceRandom>(std::vector<std::uint32_t>{0, 0, 0, 0, 0, 0, 3, 7, 9, 9, 9, 9, 9, 9, 0, 0}));
  QString captchaAfter, typedAfter, keyAfter;
  const auto outcome = ShowAndDrive(host, pad, [&](QDialog* d) {
    QTest::keyClicks(Child<QLineEdit>(d, "tfPin"), "111112");
    QTest::mouseClick(Child<QPushButton>(d, "btnNum7"), Qt::LeftButton);
    kx::test::DismissMessageBox(Notice(d));
    QApplication::processEvents();
    // Captcha, entry and pad are read after the notice has gone, since the redraw waits for its
    // dismissal.
    captchaAfter = Child<QPushButton>(d, "btnGenerateCaptcha")->text();
    typedAfter = Child<QLineEdit>(d, "tfPin")->text();
    keyAfter = Child<QPushButton>(d, "btnNum0")->text();
    QTest::mouseClick(Child<QPushButton>(d, "btnCancel"), Qt::LeftButton);
  });
  EXPECT_EQ(outcome, 2);
  EXPECT_EQ(captchaAfter, QStringLiteral("AAAAAA"));
  EXPECT_EQ(typedAfter, QString());
  EXPECT_EQ(keyAfter, kx::qt::Text("IDS_BTN_CONFIRM"));
}

TEST_F(QtDialogs, ExtendedKeypadHandsThePinToTheLoginCallback) {
  ShowExGrdWindowController pad;
  // Zeros throughout give the captcha "111111" and a pad without rotation whose first key is the
  // confirm key, so btnNum0 confirms in this test and in the next.
  pad.setRandomSource(std::make_shared<SequenceRandom>(std::vector<std::uint32_t>{0, 0, 0, 0, 0, 0, 0, 0}));
  std::vector<std::string> pins;
  pad.setLoginCallback([&](const std::string& pin) -> std::int32_t {
    pins.push_back(pin);
    return pin == "4321" ? 0 : 0xA0;
  });
  const auto outcome = ShowAndDrive(host, pad, [&](QDialog* d) {
    EXPECT_EQ(Child<QLineEdit>(d, "tfPassword")->placeholderText(), kx::qt::Text("IDS_INPUT_TOKEN_PIN"));
    QTest::keyClicks(Child<QLineEdit>(d, "tfPin"), "111111");
    QTest::keyClicks(Child<QLineEdit>(d, "tfPassword"), "9999");
    QTest::mouseClick(Child<QPushButton>(d, "btnNum0"), Qt::LeftButton);
    QMessageBox* box = Notice(d);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), kx::qt::Text("ERROR_MSG_PIN_INCORRECT"));
    kx::test::DismissMessageBox(box);
    // Typing appends to what is in the field, so without clearing it the second try would send
    // "99994321".
    QTest::mouseClick(Child<QPushButton>(d, "btnClearPassword"), Qt::LeftButton);
    EXPECT_EQ(Child<QLineEdit>(d, "tfPassword")->text(), QString());
    QTest::keyClicks(Child<QLineEdit>(d, "tfPassword"), "4321");
    // The captcha is not typed again: a refused PIN leaves both the captcha and its entry in
    // place, so this press reaches the callback.
    QTest::mouseClick(Child<QPushButton>(d, "btnNum0"), Qt::LeftButton);
  });
  EXPECT_EQ(outcome, 3);
  EXPECT_EQ(pins, (std::vector<std::string>{"9999", "4321"}));
}

TEST_F(QtDialogs, ExtendedKeypadKeepsTheTypedPinWhenTheCaptchaIsRedrawn) {
  ShowExGrdWindowController pad;
  // The ninth number is repeated for the six symbols of the redrawn captcha. The pad is not
  // redrawn, so btnNum0 stays the confirm key for the final click.
  pad.setRandomSource(std::make_shared<SequenceRandom>(std::vector<std::uint32_t>{0, 0, 0, 0, 0, 0, 0, 0, 9}));
  std::vector<std::string> pins;
  pad.setLoginCallback([&](const std::string& pin) -> std::int32_t {
    pins.push_back(pin);
    return 0;
  });
  QString afterRedraw;
  const auto outcome = ShowAndDrive(host, pad, [&](QDialog* d) {
    QTest::keyClicks(Child<QLineEdit>(d, "tfPassword"), "4321");
    QTest::mouseClick(Child<QPushButton>(d, "btnRefreshGr"), Qt::LeftButton);  // captcha "AAAAAA"
    // A refresh clears the captcha entry but not the PIN, which the user would otherwise have to
    // type a second time for a captcha that was merely hard to read.
    afterRedraw = Child<QLineEdit>(d, "tfPassword")->text();
    QTest::keyClicks(Child<QLineEdit>(d, "tfPin"), "aaaaaa");
    QTest::mouseClick(Child<QPushButton>(d, "btnNum0"), Qt::LeftButton);
  });
  EXPECT_EQ(outcome, 3);
  EXPECT_EQ(afterRedraw, QStringLiteral("4321"));
  EXPECT_EQ(pins, (std::vector<std::string>{"4321"}));
  EXPECT_TRUE(pad.tfPassword.empty());  // used, not kept
}

TEST_F(QtDialogs, PinFieldsReachTheControllerOnceTheWindowEnds) {
  ChangeTokenPINWindowController change;
  change.txtOldPIN = "old12345";  // kept from an earlier showing
  std::vector<QString> whileShown;
  const auto outcome = ShowAndDrive(host, change, [&](QDialog* d) {
    for (const char* name : {"txtNewPIN1", "txtNewPIN2"}) {
      QInputMethodEvent composed;  // how an input method types the Chinese characters
      composed.setCommitString(QStringLiteral("密碼密碼"));
      QApplication::sendEvent(Child<QLineEdit>(d, name), &composed);
      QTest::keyClicks(Child<QLineEdit>(d, name), "1234");
    }
    whileShown.push_back(QString::fromStdString(change.txtNewPIN1.text()));  // not copied per keystroke
    QTest::mouseClick(Child<QPushButton>(d, "btnOK"), Qt::LeftButton);
    for (const char* name : {"txtOldPIN", "txtNewPIN1", "txtNewPIN2"}) {
      whileShown.push_back(Child<QLineEdit>(d, name)->text());
    }
  });
  EXPECT_EQ(outcome, 3);
  EXPECT_EQ(change.txtOldPIN.view(), "old12345");
  EXPECT_EQ(change.txtNewPIN1.view(),
            "\xE5\xAF\x86\xE7\xA2\xBC\xE5\xAF\x86\xE7\xA2\xBC"
            "1234");  // UTF-8
  EXPECT_EQ(change.txtNewPIN2.view(), change.txtNewPIN1.view());
  // Nothing typed had reached the controller before the confirm; afterwards the fields are empty.
  EXPECT_EQ(whileShown, (std::vector<QString>{QString(), QString(), QString(), QString()}));
}

TEST(SecretText, WipingSparesATextSharedWithOthersAndEmptiesTheField) {
  QString original = QString::fromUtf8("S3CRETPIN");
  QString shared = original;  // shares the characters
  kx::qt::WipeQString(original);
  EXPECT_TRUE(original.isEmpty());
  EXPECT_EQ(shared, QStringLiteral("S3CRETPIN"));

  QLineEdit field;
  field.setEchoMode(QLineEdit::Password);
  kx::qt::SetSecretText(field,
                        "\xE5\xAF\x86\xE7\xA2\xBC"
                        "99");
  EXPECT_EQ(field.text(), QStringLiteral("密碼99"));
  const QString stillShown = field.text();  // someone else holds the text: it stays intact
  kx::qt::WipeLineEdit(field);
  EXPECT_TRUE(field.text().isEmpty());
  EXPECT_EQ(stillShown, QStringLiteral("密碼99"));

  // A shorter PIN replaces a longer one in the same buffer: nothing of the longer one is left in
  // the spare capacity.
  const std::string earlier = "a longer earlier PIN that is replaced";
  kx::Secret target(earlier);
  const char* buffer = target.text().data();
  kx::qt::AssignSecret(target, QStringLiteral("密碼99"));
  EXPECT_EQ(target.view(),
            "\xE5\xAF\x86\xE7\xA2\xBC"
            "99");
  ASSERT_EQ(target.text().data(), buffer);  // the same buffer, reused
  EXPECT_EQ(std::string_view(buffer + target.size() + 1, earlier.size() - target.size() - 1),
            std::string(earlier.size() - target.size() - 1, '\0'));
  kx::qt::AssignSecret(target, QString());
  EXPECT_TRUE(target.empty());
}

TEST_F(QtDialogs, CertificateTableHasFiveColumnsAndConfirmsTheSelectedRow) {
  SelectCertificationController select;
  select.setData({{"Alice Chen", "Demo CA", "0A1B", "20240101000000Z", "20250101000000Z", false},
                  {"Alice Chen", "Demo CA", "0C2D", "20200101000000Z", "20210101000000Z", true}});
  QStringList headers;
  int prompts = 0;
  const auto outcome = ShowAndDrive(host, select, [&](QDialog* d) {
    auto* table = Child<QTableWidget>(d, "mCertList");
    ASSERT_EQ(table->columnCount(), 5);
    ASSERT_EQ(table->rowCount(), 2);
    for (int i = 0; i < 5; ++i) headers << table->horizontalHeaderItem(i)->text();
    EXPECT_TRUE(table->item(1, 0)->text().startsWith(QStringLiteral("(") + kx::qt::Text("IDS_CERT_EXPIRED") + ")"));
    // Confirm with nothing selected: the prompt (application-modal) and the dialog stays.
    QTimer::singleShot(50, [&] {
      if (kx::test::DismissMessageBox(ActiveModal<QMessageBox>())) ++prompts;
    });
    QTest::mouseClick(Child<QPushButton>(d, "btnOK"), Qt::LeftButton);
    EXPECT_TRUE(d->isVisible());
    // The selected row is the expired certificate, so an expired entry is marked in the list but
    // can still be chosen.
    table->selectRow(1);
    QTest::mouseClick(Child<QPushButton>(d, "btnOK"), Qt::LeftButton);
  });
  EXPECT_EQ(outcome, 3);
  EXPECT_EQ(prompts, 1);
  EXPECT_EQ(select.mSelectedIndex, 1);
  EXPECT_EQ(headers,
            (QStringList{kx::qt::Text("IDS_ISSUE_TO"), kx::qt::Text("IDS_SERIAL_NO"), kx::qt::Text("IDS_NOT_BEFORE"),
                         kx::qt::Text("IDS_NOT_AFTER"), kx::qt::Text("IDS_ISSUER")}));
}

// A Chinese common name as the lookups give it (OpenSSL's escapes), a long one, an expired and a not
// yet valid certificate: the characters show, every column is on screen, the state is written in
// the row and read to a screen reader, and Tab leaves the table.
TEST_F(QtDialogs, CertificateTableShowsNamesColumnsAndValidityToEveryone) {
  const std::string longName(200, 'W');
  SelectCertificationController select;
  select.setData(
      {{"\\U53F0\\U7063\\U5927\\U5B78 Alice", "Kesto Demo Issuing CA", "4F2A19C0", "20240131160000Z", "20990131155959Z",
        false},
       {longName, "Kesto Demo Issuing CA " + longName, "7E11AA0B33", "20200101000000Z", "20210101000000Z", false},
       {"Carol", "Kesto Demo Issuing CA", "01", "20980101000000Z", "20990101000000Z", false}});
  QString shownName, expired, notYet, spokenState;
  std::vector<int> hiddenColumns;
  int dialogWidth = 0, screenWidth = 0;
  QString afterTab;
  ShowAndDrive(host, select, [&](QDialog* d) {
    auto* table = Child<QTableWidget>(d, "mCertList");
    shownName = table->item(0, 0)->text();
    expired = table->item(1, 0)->text();
    notYet = table->item(2, 0)->text();
    if (QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(table);
        accessible != nullptr && accessible->tableInterface() != nullptr) {
      if (QAccessibleInterface* cell = accessible->tableInterface()->cellAt(1, 3))
        spokenState = cell->text(QAccessible::Description);
    }
    for (int col = 0; col < table->columnCount(); ++col) {
      if (table->columnViewportPosition(col) + table->columnWidth(col) > table->viewport()->width())
        hiddenColumns.push_back(col);
    }
    dialogWidth = d->frameGeometry().width();
    screenWidth = d->screen()->availableGeometry().width();
    table->setFocus();
    table->setCurrentCell(0, 0);
    QTest::keyClick(table, Qt::Key_Tab);
    afterTab = d->focusWidget()->objectName();
    d->reject();
  });
  EXPECT_EQ(shownName, QStringLiteral("台灣大學 Alice"));
  EXPECT_EQ(expired, QString::fromStdString("(Expired) " + longName));
  EXPECT_EQ(notYet, QStringLiteral("(Not yet valid) Carol"));
  EXPECT_EQ(spokenState, QStringLiteral("Expired"));
  EXPECT_EQ(hiddenColumns, std::vector<int>{});
  EXPECT_LE(dialogWidth, screenWidth);
  EXPECT_EQ(afterTab, QStringLiteral("btnOK"));
}

TEST_F(QtDialogs, CertificateWindowFloatsAfterLosingFocusWhenDefaultAlwaysOnTop) {
  for (const bool onTop : {true, false}) {
    kx::qt::OpenUserSettings()->setValue(QStringLiteral("DefaultAlwaysOnTop"), onTop);
    SelectCertificationController select;
    select.setData({{"Alice Chen", "Demo CA", "0A1B", "20240101000000Z", "20250101000000Z", false}});
    // The start value is the opposite of what is expected, so a test whose driving code did not
    // run cannot pass by accident.
    bool floating = !onTop;
    const auto outcome = ShowAndDrive(host, select, [&](QDialog* d) {
      QWidget elsewhere;  // the user clicks another window
      elsewhere.show();
      elsewhere.activateWindow();
      // Losing the focus is reported by the window system after a delay, so the events run until
      // the dialog is inactive, for at most two seconds.
      kx::test::RunEventsUntil([&] { return !d->isActiveWindow(); }, 2s);
      QApplication::processEvents();
      floating = d->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
      // The new level does not end the dialog: the user comes back and picks the certificate.
      QTimer::singleShot(200, d, [d] {
        Child<QTableWidget>(d, "mCertList")->selectRow(0);
        QTest::mouseClick(Child<QPushButton>(d, "btnOK"), Qt::LeftButton);
      });
    });
    EXPECT_EQ(floating, onTop);
    EXPECT_EQ(outcome, WindowEventOK) << onTop;
    EXPECT_EQ(select.mSelectedIndex, 0) << onTop;
  }
  // The setting is stored outside the test, so it is removed to let later tests start from the
  // default.
  kx::qt::OpenUserSettings()->remove(QStringLiteral("DefaultAlwaysOnTop"));
}

TEST_F(QtDialogs, ReplugPicturesFollowTheStepAndAnyKeyCancels) {
  ReplugTokenWindowController replug;
  bool outShown = false, inShown = false;
  QString countdown;
  // The thread plays the token watcher, which reports the removal while the dialog is already up.
  // The delay leaves time to see the first picture before the step changes.
  std::thread watcher([&] {
    std::this_thread::sleep_for(300ms);
    replug.tokenEvent = TokenEventRemoved;
  });
  const auto outcome = ShowAndDrive(host, replug, [&](QDialog* d) {
    outShown = Child<QLabel>(d, "ivPlugout")->isVisible();
    // The picture follows the event at the dialog's next update and not at once, so its change is
    // waited for.
    kx::test::RunEventsUntil([&] { return Child<QLabel>(d, "ivPlugin")->isVisible(); }, 3s);
    inShown = Child<QLabel>(d, "ivPlugin")->isVisible() && !Child<QLabel>(d, "ivPlugout")->isVisible();
    countdown = Child<QLabel>(d, "txtRemainTime")->text();
    QTest::keyClick(d->focusWidget(), Qt::Key_A);
  });
  // The thread uses the controller by reference, so it must have ended before the controller goes
  // out of scope.
  watcher.join();
  EXPECT_EQ(outcome, 2);
  EXPECT_TRUE(outShown);
  EXPECT_TRUE(inShown);
  // The count reads 90 during the first second and 89 during the next. Both are accepted, because
  // the moment of reading depends on how fast the window came up.
  EXPECT_TRUE(countdown.contains(QStringLiteral(" 90 ")) || countdown.contains(QStringLiteral(" 89 ")))
      << countdown.toStdString();
  EXPECT_FALSE(replug.keepUpdateView.load());
}

// "Press any key to cancel" means a key that types, or Escape: a modifier pressed alone (the start
// of Alt+Tab to another window, Shift before a capital) leaves the dialog waiting for the token.
TEST_F(QtDialogs, ReplugCancelsOnAKeyThatTypesNotOnAModifier) {
  struct Press {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    const char* text;  // what the window system says the key types
  };
  struct Case {
    const char* name;
    std::vector<Press> presses;
    bool cancels;
  };
  const Case cases[] = {
      {"Shift", {{Qt::Key_Shift, Qt::ShiftModifier, ""}}, false},
      {"Control", {{Qt::Key_Control, Qt::ControlModifier, ""}}, false},
      {"Alt", {{Qt::Key_Alt, Qt::AltModifier, ""}}, false},
      {"Super", {{Qt::Key_Super_L, Qt::MetaModifier, ""}}, false},
      {"Meta", {{Qt::Key_Meta, Qt::MetaModifier, ""}}, false},
      {"AltGr", {{Qt::Key_AltGr, Qt::GroupSwitchModifier, ""}}, false},
      {"Caps Lock", {{Qt::Key_CapsLock, Qt::NoModifier, ""}}, false},
      {"Alt+Tab", {{Qt::Key_Alt, Qt::AltModifier, ""}, {Qt::Key_Tab, Qt::AltModifier, "\t"}}, false},
      {"Control+C", {{Qt::Key_Control, Qt::ControlModifier, ""}, {Qt::Key_C, Qt::ControlModifier, "\x03"}}, false},
      {"a", {{Qt::Key_A, Qt::NoModifier, "a"}}, true},
      {"Shift then A", {{Qt::Key_Shift, Qt::ShiftModifier, ""}, {Qt::Key_A, Qt::ShiftModifier, "A"}}, true},
      {"7", {{Qt::Key_7, Qt::NoModifier, "7"}}, true},
      {"Space", {{Qt::Key_Space, Qt::NoModifier, " "}}, true},
      {"Return", {{Qt::Key_Return, Qt::NoModifier, "\r"}}, true},
      {"Escape", {{Qt::Key_Escape, Qt::NoModifier, "\x1b"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplugTokenWindowController replug;
    bool shownAfterKeys = false;
    const auto outcome = ShowAndDrive(host, replug, [&](QDialog* d) {
      for (const Press& press : c.presses) {
        QKeyEvent event(QEvent::KeyPress, press.key, press.modifiers, QString::fromLatin1(press.text));
        QApplication::sendEvent(d->focusWidget(), &event);
      }
      QApplication::processEvents();
      shownAfterKeys = d->isVisible();
      if (shownAfterKeys) QTest::mouseClick(Child<QPushButton>(d, "btnCancel"), Qt::LeftButton);
    });
    EXPECT_EQ(shownAfterKeys, !c.cancels);
    EXPECT_EQ(outcome, WindowEventCancel);
  }
}

TEST_F(QtDialogs, ProgressDialogClosesItselfWhenTheTaskAlreadyEnded) {
  SignProgressWindowController progress(5);
  for (int i = 1; i <= 5; ++i) progress.taskProgress(i);
  progress.taskFinished();
  const auto started = std::chrono::steady_clock::now();
  // The driving code does nothing, so the outcome 3 can come only from the dialog closing itself.
  // The state was kept in the controller before there was a window.
  const auto outcome = ShowAndDrive(host, progress, [](QDialog*) {});
  EXPECT_EQ(outcome, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// The dialogs' loops are timers of their windows, ticking on the GUI thread: the progress dialog
// closes itself at the turn after the task's end, and the countdown counts ten turns a second.
TEST_F(QtDialogs, DialogLoopsKeepTheirPaceAndEndTheirDialogs) {
  SignProgressWindowController progress(2);
  QString halfway;
  const auto progressOutcome = ShowAndDrive(host, progress, [&](QDialog* d) {
    progress.taskProgress(1);
    kx::test::RunEventsUntil(
        [&] { return Child<QLabel>(d, "txtSignMessage")->text() == QStringLiteral("Signed 1 of 2…"); }, 3s);
    halfway = Child<QLabel>(d, "txtSignMessage")->text();
    progress.taskProgress(2);
    progress.taskFinished();  // the window stays until the loop's next turn closes it
  });
  EXPECT_EQ(halfway, QStringLiteral("Signed 1 of 2…"));
  EXPECT_EQ(progressOutcome, WindowEventOK);

  ReplugTokenWindowController replug;
  std::chrono::steady_clock::duration tenTurns{};
  int counted = 0;
  const auto replugOutcome = ShowAndDrive(host, replug, [&](QDialog* d) {
    const int before = replug.RemainingSec.load();
    const auto start = std::chrono::steady_clock::now();
    kx::test::RunEventsUntil([&] { return replug.RemainingSec.load() >= before + 1000; });
    tenTurns = std::chrono::steady_clock::now() - start;
    counted = replug.RemainingSec.load() - before;
    QTest::keyClick(d->focusWidget(), Qt::Key_Escape);
  });
  EXPECT_EQ(replugOutcome, WindowEventCancel);
  EXPECT_EQ(counted, 1000);  // one turn at a time
  // The first of the ten may come at once; the other nine are 100 ms apart, never sooner.
  EXPECT_GE(tenTurns, 880ms);
  EXPECT_LT(tenTurns, 8s);
}

TEST_F(QtDialogs, AlertWaitsForItsButtonAndShowsTheKeyText) {
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    host.ShowAlert(kx::Alert::PasswordNotMatch);
    returned = true;
  });
  QString informative;
  bool waitedWhileShown = false;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (auto* box = ActiveModal<QMessageBox>(); box != nullptr && informative.isEmpty()) {
      informative = box->informativeText();
      waitedWhileShown = !returned.load();
      kx::test::DismissMessageBox(box);
    }
  });
  poll.start();
  EXPECT_TRUE(kx::test::RunEventsUntil([&] { return returned.load(); }));
  caller.join();
  EXPECT_TRUE(waitedWhileShown);
  EXPECT_EQ(informative, kx::qt::Text("ERROR_MSG_PIN_NOT_MATCH"));
}

// An alert for a page's request names the page above its text, shortened as in the dialogs when
// the host is long; the box stays on the screen.
TEST_F(QtDialogs, AlertForAPageNamesIt) {
  const std::string longHost = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                               std::string(37, 'd') + ".bank.com.tw";
  struct Case {
    std::string host;
    bool notSecure;
    QString starts;  // the informative text's first line
    QString description;
  };
  const Case cases[] = {
      {"www.bank.example", false, QStringLiteral("Requested by www.bank.example\n\n"),
       QStringLiteral("Requested by www.bank.example")},
      {"http://intranet.example:80", true, QStringLiteral("Requested by http://intranet.example:80 (not secure)\n\n"),
       QStringLiteral("Requested by http://intranet.example:80 (not secure)")},
      {longHost, false, QStringLiteral("Requested by aaaa"), QString::fromStdString("Requested by " + longHost)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::atomic<bool> returned{false};
    std::thread caller([&] {
      host.ShowAlertFor(kx::Alert::PasswordIncorrect, c.host, c.notSecure);
      returned = true;
    });
    QString informative, description;
    int width = 0, screenWidth = 0;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (auto* box = ActiveModal<QMessageBox>(); box != nullptr && informative.isEmpty()) {
        informative = box->informativeText();
        description = AccessibleText(box, QAccessible::Description);
        width = box->frameGeometry().width();
        screenWidth = box->screen()->availableGeometry().width();
        kx::test::DismissMessageBox(box);
      }
    });
    poll.start();
    EXPECT_TRUE(kx::test::RunEventsUntil([&] { return returned.load(); }));
    caller.join();
    EXPECT_TRUE(informative.startsWith(c.starts)) << informative.toStdString();
    EXPECT_TRUE(informative.endsWith(QStringLiteral(".bank.com.tw\n\nThe PIN is incorrect. Please try again.")) ||
                c.host != longHost)
        << informative.toStdString();
    EXPECT_TRUE(informative.endsWith(kx::qt::Text("ERROR_MSG_PIN_INCORRECT")));
    EXPECT_EQ(description, c.description);
    EXPECT_LE(width, screenWidth);
  }
}

TEST_F(QtDialogs, DialogFromTheGuiThreadItselfDoesNotDeadlock) {
  LoginTokenWindowController login;
  // The click must be queued beforehand, since the call below does not return until the dialog
  // ends. It fires inside the dialog's own event loop.
  QTimer::singleShot(100, [] {
    if (auto* d = ActiveModal<QDialog>()) QTest::mouseClick(Child<QPushButton>(d, "btnCancel"), Qt::LeftButton);
  });
  // On the GUI thread the host cannot queue the dialog and wait for it, because the thread that
  // should show it would be the one waiting. It has to run the dialog directly.
  EXPECT_EQ(host.ShowWindowWithController(login), 2);
}

TEST_F(QtDialogs, TextsFollowTheLanguageOfTheMomentTheDialogIsBuilt) {
  // The setting replaces the English of SetUp, and TearDown removes it again, so it needs no
  // clean-up here.
  kx::SetLanguageBundle("zh-Hant");
  ShowGrdWindowController pad;
  QString title, decoy;
  ShowAndDrive(host, pad, [&](QDialog* d) {
    title = d->windowTitle();
    decoy = Child<QPushButton>(d, "btnConfirm")->text();
    d->close();
  });
  EXPECT_EQ(title, QStringLiteral("安全鍵盤"));
  EXPECT_EQ(decoy, QStringLiteral("確認"));
}

// Each dialog a page brings up names the page's host on a line of its own above its question, as
// plain text; a dialog no page asked for has no such line.
TEST_F(QtDialogs, PageDialogsNameTheRequestingHostAboveTheirQuestion) {
  struct Case {
    std::string host;
    bool notSecure;
    std::string line;  // the line's text; empty: no line shown
  };
  const Case cases[] = {
      {"www.bank.example", false, "Requested by www.bank.example"},
      {"<b>x</b>.example", false, "Requested by <b>x</b>.example"},
      {"http://intranet.example:8080", true, "Requested by http://intranet.example:8080 (not secure)"},
      {"", false, ""},
  };
  for (const auto& dialog : kx::test::PageDialogs()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(dialog.name) + " host \"" + c.host + "\"");
      const auto controller = dialog.make();
      controller->setRequestingHost(c.host, c.notSecure);
      bool found = false, shown = false, plain = false, above = false;
      std::string text;
      ShowAndDrive(host, *controller, [&](QDialog* d) {
        const auto* line = Child<QLabel>(d, "requestingHost");
        const QLabel* question = nullptr;
        for (const auto* label : d->findChildren<QLabel*>()) {
          if (label->text() == QString::fromUtf8(dialog.question)) question = label;
        }
        if (line != nullptr && question != nullptr) {
          found = true;
          shown = line->isVisible();
          plain = line->textFormat() == Qt::PlainText;
          text = line->text().toStdString();
          above = line->mapTo(d, QPoint(0, line->height())).y() <= question->mapTo(d, QPoint(0, 0)).y();
        }
        d->reject();
      });
      ASSERT_TRUE(found);
      EXPECT_EQ(shown, !c.line.empty());
      if (!shown) continue;
      EXPECT_EQ(text, c.line);
      EXPECT_TRUE(plain);
      EXPECT_TRUE(above);
    }
  }
}

// A legal 241-character host: every dialog stays on the screen, the host shortened in its middle
// and its registrable domain whole; the whole line is still its accessible name.
TEST_F(QtDialogs, ALongHostKeepsEveryDialogOnTheScreen) {
  const std::string name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                           std::string(37, 'd') + ".bank.com.tw";
  ASSERT_EQ(name.size(), 241u);
  for (const auto& dialog : kx::test::PageDialogs()) {
    SCOPED_TRACE(dialog.name);
    const auto controller = dialog.make();
    controller->setRequestingHost(name);
    int width = 0, screenWidth = 0;
    QString text, accessibleName;
    ShowAndDrive(host, *controller, [&](QDialog* d) {
      width = d->frameGeometry().width();
      screenWidth = d->screen()->availableGeometry().width();
      auto* line = Child<QLabel>(d, "requestingHost");
      text = line->text();
      accessibleName = AccessibleText(line, QAccessible::Name);
      d->reject();
    });
    EXPECT_LE(width, screenWidth);
    EXPECT_TRUE(text.startsWith(QStringLiteral("Requested by aaaa"))) << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral("….bank.com.tw"))) << text.toStdString();
    EXPECT_EQ(accessibleName, QString::fromStdString("Requested by " + name));
  }
}

// What a screen reader finds in each dialog: the requesting host read first and as the window's
// description, every field named (by its label, which is its labelled-by relation), the table and
// the progress bar named.
TEST_F(QtDialogs, ScreenReadersFindTheHostFirstAndEveryFieldNamed) {
  const std::map<std::string, std::vector<std::pair<const char*, const char*>>> fields = {
      {"login", {{"txtPassword", "PIN"}}},
      {"login-common-name", {{"txtPassword", "PIN"}}},
      {"change-pin", {{"txtOldPIN", "Current PIN"}, {"txtNewPIN1", "New PIN"}, {"txtNewPIN2", "Repeat new PIN"}}},
      {"keypad", {{"tfPin", "Type the code shown above"}}},
      {"keypad-extended", {{"tfPin", "Type the code shown above"}, {"tfPassword", "Token PIN"}}},
      {"select-certificate", {{"mCertList", "Matching certificates"}}},
      {"sign-progress", {{"indicator", "Signing progress"}}},
      {"replug", {{"indicator", "Waiting for the token"}}},
  };
  for (const auto& dialog : kx::test::PageDialogs()) {
    SCOPED_TRACE(dialog.name);
    const auto controller = dialog.make();
    controller->setRequestingHost("www.bank.example");
    QString description, firstText;
    std::vector<std::string> names, labelledBy;
    ShowAndDrive(host, *controller, [&](QDialog* d) {
      QAccessibleInterface* window = QAccessible::queryAccessibleInterface(d);
      description = window->text(QAccessible::Description);
      // The first text in reading order (depth first, in the order the tree gives).
      std::function<bool(QAccessibleInterface*)> first = [&](QAccessibleInterface* node) {
        if (node->role() == QAccessible::StaticText && !node->text(QAccessible::Name).isEmpty()) {
          firstText = node->text(QAccessible::Name);
          return true;
        }
        for (int i = 0; i < node->childCount(); ++i) {
          if (QAccessibleInterface* child = node->child(i); child != nullptr && first(child)) return true;
        }
        return false;
      };
      first(window);
      for (const auto& [name, expected] : fields.at(dialog.name)) {
        auto* widget = d->findChild<QWidget*>(QString::fromLatin1(name));
        names.push_back(AccessibleText(widget, QAccessible::Name).toStdString());
        const auto labels = QAccessible::queryAccessibleInterface(widget)->relations(QAccessible::Label);
        labelledBy.push_back(labels.isEmpty() ? "" : labels.front().first->text(QAccessible::Name).toStdString());
      }
      d->reject();
    });
    EXPECT_EQ(description, QStringLiteral("Requested by www.bank.example"));
    EXPECT_EQ(firstText, QStringLiteral("Requested by www.bank.example"));
    std::vector<std::string> expectedNames, expectedLabels;
    for (const auto& [name, expected] : fields.at(dialog.name)) {
      expectedNames.push_back(expected);
      // A field beside a label is labelled by it; the code field, the table and the bars have none.
      const bool labelled = std::string_view(name).starts_with("txt") || std::string_view(name) == "tfPassword";
      expectedLabels.push_back(labelled ? std::string(expected) + ":" : "");
    }
    EXPECT_EQ(names, expectedNames);
    EXPECT_EQ(labelledBy, expectedLabels);
  }
  // Named in the language of the dialog.
  kx::SetLanguageBundle("zh-Hant");
  ChangeTokenPINWindowController change;
  std::vector<QString> names;
  ShowAndDrive(host, change, [&](QDialog* d) {
    for (const char* name : {"txtOldPIN", "txtNewPIN1", "txtNewPIN2"})
      names.push_back(AccessibleText(Child<QLineEdit>(d, name), QAccessible::Name));
    d->reject();
  });
  EXPECT_EQ(names, (std::vector<QString>{"目前 PIN 碼", "新 PIN 碼", "再次輸入新 PIN 碼"}));
}

// The progress a screen reader is told while signing: the bar's value and, as its description, the
// text as it changes (Qt sends both as accessibility events when a reader listens; the offscreen
// platform has none, so the test reads what the reader would be told).
TEST_F(QtDialogs, SigningProgressIsAnnounced) {
  SignProgressWindowController progress(5);
  QString description;
  double value = -1;
  ShowAndDrive(host, progress, [&](QDialog* d) {
    progress.taskProgress(3);
    kx::test::RunEventsUntil(
        [&] { return Child<QLabel>(d, "txtSignMessage")->text() == QStringLiteral("Signed 3 of 5…"); }, 3s);
    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(Child<QProgressBar>(d, "indicator"));
    description = bar->text(QAccessible::Description);
    if (bar->valueInterface() != nullptr) value = bar->valueInterface()->currentValue().toDouble();
    d->reject();
  });
  EXPECT_EQ(description, QStringLiteral("Signed 3 of 5…"));
  EXPECT_EQ(value, 3);
}

// WCAG's contrast ratio of two colours.
double Contrast(QColor a, QColor b) {
  auto luminance = [](QColor c) {
    auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The contrast of a text as drawn: its most common pixel is the background, the pixel that
// stands out most from it the text's colour.
double DrawnContrast(QWidget* dialog, QWidget* text) {
  const QImage image = dialog->grab(QRect(text->mapTo(dialog, QPoint(0, 0)), text->size())).toImage();
  std::map<QRgb, int> counts;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
  }
  const QColor background(
      std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first);
  double most = 1;
  for (const auto& [pixel, count] : counts) most = std::max(most, Contrast(QColor(pixel), background));
  return most;
}

// Hints and placeholders are drawn at 4.5:1 at least; the focused button is drawn differently from
// the default button (a thick blue border the default one has not).
TEST_F(QtDialogs, HintsAreReadableAndTheFocusedButtonStandsOut) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<TokenWindowController>()> make;
    std::function<QWidget*(QDialog*)> text;
  };
  auto labelWith = [](const char* key) {
    return [key](QDialog* d) -> QWidget* {
      for (auto* label : d->findChildren<QLabel*>()) {
        if (label->text() == kx::qt::Text(key)) return label;
      }
      return nullptr;
    };
  };
  const Case cases[] = {
      {"change-PIN rule", [] { return std::make_unique<ChangeTokenPINWindowController>(); },
       labelWith("CHANGE_PIN_RULE")},
      {"replug hint", [] { return std::make_unique<ReplugTokenWindowController>(); }, labelWith("REPLUG_CANCEL_HINT")},
      {"keypad code placeholder", [] { return std::make_unique<ShowGrdWindowController>(); },
       [](QDialog* d) -> QWidget* { return Child<QLineEdit>(d, "tfPin"); }},
      {"keypad PIN placeholder", [] { return std::make_unique<ShowExGrdWindowController>(); },
       [](QDialog* d) -> QWidget* { return Child<QLineEdit>(d, "tfPassword"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto controller = c.make();
    double contrast = 0;
    ShowAndDrive(host, *controller, [&](QDialog* d) {
      QWidget* text = c.text(d);
      ASSERT_NE(text, nullptr);
      if (auto* field = qobject_cast<QLineEdit*>(text)) field->clearFocus();  // no cursor in the picture
      contrast = DrawnContrast(d, text);
      d->reject();
    });
    EXPECT_GE(contrast, 4.5);
  }
  // Blue pixels (blue well above red) on the left edge of a button, half way down.
  auto blueEdge = [](QWidget* button) {
    const QImage image = button->grab().toImage();
    int blue = 0;
    for (int x = 0; x < 4; ++x) {
      const QColor pixel = image.pixelColor(x, image.height() / 2);
      if (pixel.blue() - pixel.red() > 80) ++blue;
    }
    return blue;
  };
  LoginTokenWindowController login;
  int focusedBlue = -1, defaultBlue = -1;
  ShowAndDrive(host, login, [&](QDialog* d) {
    Child<QPushButton>(d, "btnCancel")->setFocus();
    QApplication::processEvents();
    focusedBlue = blueEdge(Child<QPushButton>(d, "btnCancel"));
    defaultBlue = blueEdge(Child<QPushButton>(d, "btnOK"));
    d->reject();
  });
  EXPECT_GE(focusedBlue, 2);
  EXPECT_EQ(defaultBlue, 0);
}

// Where a widget draws its text, in `top`'s coordinates: a label's contents, a button's label
// area inside its border (the border alone must not pass for the text).
QRect TextArea(QWidget* top, QWidget* widget) {
  QRect area = widget->contentsRect();
  if (auto* button = qobject_cast<QPushButton*>(widget)) {
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    area = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button).adjusted(2, 2, -2, -2);
  }
  return QRect(widget->mapTo(top, area.topLeft()), area.size());
}

// The contrast of the text drawn in `area` of `top` (see DrawnContrast).
double AreaContrast(QWidget* top, const QRect& area) {
  const QImage image = top->grab(area).toImage();
  std::map<QRgb, int> counts;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
  }
  if (counts.empty()) return 0;
  const QColor background(
      std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first);
  double most = 1;
  for (const auto& [pixel, count] : counts) most = std::max(most, Contrast(QColor(pixel), background));
  return most;
}

// Every visible label and button of `top` that shows text, with its contrast as drawn.
std::vector<std::pair<QString, double>> TextContrasts(QWidget* top) {
  std::vector<std::pair<QString, double>> found;
  for (QWidget* widget : top->findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(top) || widget->window() != top) continue;
    QString text;
    if (auto* label = qobject_cast<QLabel*>(widget)) text = label->text();
    if (auto* button = qobject_cast<QPushButton*>(widget)) text = button->text();
    if (text.trimmed().isEmpty()) continue;
    found.emplace_back(text, AreaContrast(top, TextArea(top, widget)));
  }
  return found;
}

// Every text of every dialog a page brings up, in the three languages, and of the alerts: labels
// and buttons, each at 4.5:1 at least as drawn.
TEST_F(QtDialogs, EveryTextOfTheDialogsAndAlertsIsReadable) {
  for (const char* language : {"en", "zh-Hant", "zh-Hans"}) {
    kx::SetLanguageBundle(language);
    for (const auto& dialog : kx::test::PageDialogs()) {
      SCOPED_TRACE(std::string(dialog.name) + " " + language);
      const auto controller = dialog.make();
      controller->setRequestingHost("www.bank.example");
      std::vector<std::pair<QString, double>> texts;
      ShowAndDrive(host, *controller, [&](QDialog* d) {
        QApplication::processEvents();
        texts = TextContrasts(d);
        d->reject();
      });
      EXPECT_GE(texts.size(), 3u);  // the host line, the question, a button at least
      for (const auto& [text, contrast] : texts) EXPECT_GE(contrast, 4.5) << text.toStdString();
    }
    for (const kx::Alert alert :
         {kx::Alert::PasswordIncorrect, kx::Alert::TokenLocked, kx::Alert::EnterPinEmpty,
          kx::Alert::PasswordLengthInvalid, kx::Alert::PasswordSame, kx::Alert::PasswordNotMatch}) {
      SCOPED_TRACE(std::string(kx::AlertTextKey(alert)) + " " + language);
      std::atomic<bool> returned{false};
      std::thread caller([&] {
        host.ShowAlertFor(alert, "www.bank.example", false);
        returned = true;
      });
      std::vector<std::pair<QString, double>> texts;
      QTimer poll;
      poll.setInterval(20);
      QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* box = ActiveModal<QMessageBox>(); box != nullptr && texts.empty()) {
          texts = TextContrasts(box);
          kx::test::DismissMessageBox(box);
        }
      });
      poll.start();
      kx::test::RunEventsUntil([&] { return returned.load(); });
      poll.stop();
      caller.join();
      EXPECT_GE(texts.size(), 3u);  // the message, the informative text, OK
      for (const auto& [text, contrast] : texts) EXPECT_GE(contrast, 4.5) << text.toStdString();
    }
  }
}

// The line is in the language of the moment the dialog is built, like the dialog's other texts.
TEST_F(QtDialogs, RequestingHostLineSpeaksEveryLanguage) {
  const struct {
    const char* language;
    const char* origin;
    bool notSecure;
    std::string expected;
  } cases[] = {
      {"en", "www.bank.example", false, "Requested by www.bank.example"},
      {"zh-Hant", "www.bank.example", false, "要求來源：www.bank.example"},
      {"zh-Hans", "www.bank.example", false, "请求来源：www.bank.example"},
      {"en", "http://intranet.example:80", true, "Requested by http://intranet.example:80 (not secure)"},
      {"zh-Hant", "http://intranet.example:80", true, "要求來源：http://intranet.example:80（不安全）"},
      {"zh-Hans", "http://intranet.example:80", true, "请求来源：http://intranet.example:80（不安全）"},
  };
  for (const auto& [language, origin, notSecure, expected] : cases) {
    kx::SetLanguageBundle(language);
    LoginTokenWindowController login;
    login.setRequestingHost(origin, notSecure);
    std::string text;
    ShowAndDrive(host, login, [&](QDialog* d) {
      text = Child<QLabel>(d, "requestingHost")->text().toStdString();
      d->reject();
    });
    EXPECT_EQ(text, expected) << language;
  }
  // Switched while the progress dialog is open: the line follows at the dialog's next refresh.
  kx::SetLanguageBundle("en");
  SignProgressWindowController progress(5);
  progress.setRequestingHost("www.bank.example");
  std::string switched;
  ShowAndDrive(host, progress, [&](QDialog* d) {
    kx::SetLanguageBundle("zh-Hans");
    kx::test::RunEventsUntil(
        [&] { return Child<QLabel>(d, "txtSignMessage")->text() == QStringLiteral("已完成签名 0 / 5 个…"); }, 3s);
    switched = Child<QLabel>(d, "requestingHost")->text().toStdString();
    d->reject();
  });
  EXPECT_EQ(switched, "请求来源：www.bank.example");
}

TEST(QtDialogHostShutdown, ReleasesACallerWaitingForADialog) {
  kx::qt::QtDialogHost host;
  LoginTokenWindowController login;
  std::atomic<bool> returned{false};
  // The start value -1 is no outcome of a dialog, so the 0 checked below must have come from the
  // host.
  std::atomic<std::int32_t> outcome{-1};
  std::thread caller([&] {
    outcome = host.ShowWindowWithController(login);
    returned = true;
  });
  std::this_thread::sleep_for(200ms);  // the showing is queued; the event loop does not run
  host.Shutdown();
  // The caller gets up to 100 times 20 ms, two seconds, to come back. The check that follows is
  // made before join, which would wait without limit.
  for (int i = 0; i < 100 && !returned; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(returned.load());
  caller.join();
  EXPECT_EQ(outcome.load(), 0);
  // The showing queued before the shutdown is still among the events, and running them now would
  // bring it up if the host had not dropped it.
  QApplication::processEvents();  // the abandoned showing does not open a window
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  ShowGrdWindowController later;  // after shutdown nothing is shown
  EXPECT_EQ(host.ShowWindowWithController(later), 0);
  LoginTokenWindowController reShown;  // confirmed at its earlier showing: this one is not
  // After the shutdown the host answers without a window, and here too it must not pass on the OK
  // of an earlier showing.
  reShown.setWindowEvent(WindowEventOK);
  EXPECT_EQ(host.ShowWindowWithController(reShown), WindowEventNone);
}

// Exit while a PIN dialog is shown again after a wrong PIN: Qt closes the shown dialog through its
// normal close before the event loop ends. That showing was not confirmed, so the loop ends as
// refused; the wrong PIN of the first showing, still in its field, never reaches the token again
// (each try costs one of the token's few PIN tries).
TEST(QtDialogHostShutdown, ExitDuringAReShownPinDialogTriesNoPinAgain) {
  struct Case {
    const char* name;
    // Runs the dialog loop; every token call answers "wrong PIN" and is counted.
    std::function<kx::ResultCode(kx::qt::QtDialogHost&, std::atomic<int>&)> run;
    // Fills the dialog's fields at its first showing.
    std::function<void(QDialog*)> type;
  };
  const Case cases[] = {
      {"login",
       [](kx::qt::QtDialogHost& host, std::atomic<int>& tries) {
         return kx::RunLoginDialog(host, "", [&](const std::string&) {
           ++tries;
           return kx::kPinIncorrect;
         });
       },
       [](QDialog* d) { QTest::keyClicks(Child<QLineEdit>(d, "txtPassword"), "1111"); }},
      {"change PIN",
       [](kx::qt::QtDialogHost& host, std::atomic<int>& tries) {
         return kx::RunChangePinDialog(host, [&](const std::string&, const std::string&) {
           ++tries;
           return kx::kPinIncorrect;
         });
       },
       [](QDialog* d) {
         QTest::keyClicks(Child<QLineEdit>(d, "txtOldPIN"), "wrong123");
         QTest::keyClicks(Child<QLineEdit>(d, "txtNewPIN1"), "new12345");
         QTest::keyClicks(Child<QLineEdit>(d, "txtNewPIN2"), "new12345");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own host, because a host that has been shut down shows no more dialogs.
    kx::qt::QtDialogHost host;
    std::atomic<int> tries{0};
    std::atomic<kx::ResultCode> code{0};
    // The loop runs on a second thread, as it waits for each dialog, while this thread runs the
    // event loop that the windows need.
    std::thread handler([&] { code = c.run(host, tries); });
    // The timer below walks through the steps: 0 waits for the first dialog, 1 for the alert, 2
    // for the dialog to return, and 3 means that the exit was asked for.
    int step = 0;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      QWidget* top = QApplication::activeModalWidget();
      auto* alert = qobject_cast<QMessageBox*>(top);
      // A QMessageBox is also a QDialog, so this cast succeeds for the alert too. The steps for
      // the PIN dialog therefore also require that no alert was found.
      auto* dialog = qobject_cast<QDialog*>(top);
      if (step == 0 && dialog != nullptr && alert == nullptr) {  // first showing: PINs, confirmed
        // The step moves on before the dialog is used, so a timer tick that comes in meanwhile
        // does not fill in the fields a second time.
        step = 1;
        c.type(dialog);
        QTest::mouseClick(Child<QPushButton>(dialog, "btnOK"), Qt::LeftButton);
      } else if (step == 1 && alert != nullptr) {  // the wrong-PIN alert
        step = 2;
        kx::test::DismissMessageBox(alert);
      } else if (step == 2 && dialog != nullptr && alert == nullptr) {  // shown again: Exit
        step = 3;
        // Quitting makes exec() return 0, while the time limit below makes it return 1, so the
        // result tells a regular exit from a stuck test.
        QCoreApplication::quit();
      }
    });
    poll.start();
    QTimer limit;  // a stuck test fails instead of hanging
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    limit.start(15000);
    EXPECT_EQ(QApplication::exec(), 0);
    poll.stop();
    limit.stop();
    host.Shutdown();  // as the application does once its event loop has ended
    // The shutdown comes first: it releases a handler that is still waiting for a dialog, and
    // without it the join might not return.
    handler.join();
    // Step 3 shows that the exit really happened during the second showing; without it, a single
    // try could also mean that the dialog did not come back.
    EXPECT_EQ(step, 3);
    EXPECT_EQ(code.load(), kx::kCancelled);
    EXPECT_EQ(tries.load(), 1);
  }
}

}  // namespace
