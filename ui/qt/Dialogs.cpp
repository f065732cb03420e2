#include "ui/qt/Dialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSpacerItem>
#include <QStyle>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <array>

#include "base/ServiceLog.h"
#include "ui/CertificateDialog.h"
#include "ui/DialogHosts.h"
#include "ui/KeypadDialogs.h"
#include "ui/Localization.h"
#include "ui/PinDialogs.h"
#include "ui/ProgressDialogs.h"
#include "ui/qt/Pictures.h"
#include "ui/qt/QtText.h"
#include "ui/qt/SecretText.h"
#include "ui/qt/UserSettings.h"

namespace kx::qt {

void WidenMessageBox(QMessageBox& box, int width) {
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(), 0, 1,
                  grid->columnCount());
  }
}

bool HeldKeyFilter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
  const auto* key = static_cast<const QKeyEvent*>(event);
  if (event->type() == QEvent::KeyRelease) {
    mLastRelease = {key->nativeScanCode(), key->timestamp()};
    return false;
  }
  // The X server repeats a key that is down as a release and a press with one time stamp. The
  // toolkit marks a repeat by looking for that press while it reads the release, which misses the
  // first repeat when the press has not arrived yet: the time stamp tells it afterwards. (Events
  // made inside the application carry no scan code and no time stamp of the window system.)
  const bool repeat =
      key->isAutoRepeat() || (key->nativeScanCode() != 0 && key->nativeScanCode() == mLastRelease.scanCode &&
                              key->timestamp() == mLastRelease.timestamp);
  if (!repeat) return false;
  const auto* widget = qobject_cast<const QWidget*>(watched);
  const QWidget* window = widget != nullptr ? widget->window() : nullptr;
  if (qobject_cast<const QDialog*>(window) == nullptr) return false;
  if (window->property(kAnyKeyAnswers).toBool()) return true;
  return key->key() == Qt::Key_Escape || key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
}

// ---- ControllerDialog ------------------------------------------------------------------------

// The line naming the requesting host is the window's first child: a screen reader reads it first.
ControllerDialog::ControllerDialog(TokenWindowController& controller) : mController(controller) {
  setModal(true);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  // Button titles well above 4.5:1 against their background (placeholders: showEvent). The default
  // button has a dark border and a bold title; the focused button a thick blue border on white, so
  // the two never look alike.
  setStyleSheet(
      QStringLiteral("QPushButton { color: #1a1a1a; background: #f7f8f9; border: 1px solid #6b7178; border-radius: 3px;"
                     " padding: 5px 14px; }"
                     "QPushButton:default { border-color: #1f4163; font-weight: bold; }"
                     "QPushButton:pressed { background: #dfe6ee; }"
                     "QPushButton:disabled { color: #5f656c; }"
                     "QPushButton:focus { background: #ffffff; border: 3px solid #0b5cad; padding: 3px 12px; }"));
  makeRequestingHostLine();
}

ControllerDialog::~ControllerDialog() = default;

void ControllerDialog::Post(std::function<void()> update) {
  QMetaObject::invokeMethod(
      this,
      [update = std::move(update)]() noexcept {
        try {
          update();
        } catch (...) {
        }
      },
      Qt::QueuedConnection);
}

namespace {

// The handle of a dialog's QTimer. The timer is stopped at once and deleted by the event loop, or
// with the dialog: the handle may be destroyed inside the timer's own tick.
class DialogTimer final : public WindowTimer {
 public:
  explicit DialogTimer(QTimer* timer) : mTimer(timer) {}
  ~DialogTimer() override {
    if (mTimer.isNull()) return;  // gone with its dialog
    mTimer->stop();
    mTimer->deleteLater();
  }
  DialogTimer(const DialogTimer&) = delete;
  DialogTimer& operator=(const DialogTimer&) = delete;

 private:
  QPointer<QTimer> mTimer;
};

}  // namespace

std::unique_ptr<WindowTimer> ControllerDialog::StartTimer(std::chrono::milliseconds interval,
                                                          std::function<void()> tick) {
  auto* timer = new QTimer(this);
  // Precise: the replug countdown counts its ticks.
  timer->setTimerType(Qt::PreciseTimer);
  timer->setInterval(interval);
  connect(timer, &QTimer::timeout, this, [tick = std::move(tick)]() noexcept {
    try {
      tick();
    } catch (const std::exception& e) {
      ServiceLog(LOG_ERR, "Dialog timer failed: %s", e.what());
    } catch (...) {
      ServiceLog(LOG_ERR, "Dialog timer failed");
    }
  });
  timer->start();
  return std::make_unique<DialogTimer>(timer);
}

void ControllerDialog::Close() {
  if (isVisible()) {
    close();
  } else if (!mClosing) {
    done(QDialog::Rejected);
  }
}

void ControllerDialog::Refresh() {
  showRequestingHost();
  refresh();
}

void ControllerDialog::ShowNotice(NoticeStyle style, const std::string& key, std::function<void()> onDismiss) {
  auto* box = new QMessageBox(this);
  box->setWindowTitle(windowTitle());
  box->setText(Text(key));
  box->setStandardButtons(QMessageBox::NoButton);
  box->addButton(Text("IDS_OK_STRING"), QMessageBox::AcceptRole);
  box->setAttribute(Qt::WA_DeleteOnClose);
  WidenMessageBox(*box);
  if (style == NoticeStyle::SheetWarning) {
    box->setIcon(QMessageBox::Warning);
    box->setWindowModality(Qt::WindowModal);
    QObject::connect(box, &QMessageBox::finished, this, [onDismiss = std::move(onDismiss)](int) {
      if (onDismiss) onDismiss();
    });
    box->open();
  } else {
    box->setIcon(QMessageBox::Information);
    box->setWindowModality(Qt::ApplicationModal);
    QPointer<ControllerDialog> self(this);
    box->exec();
    if (self && onDismiss) onDismiss();
  }
}

void ControllerDialog::centerOnScreen() {
  adjustSize();
  QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  move(area.center() - QPoint(width() / 2, height() / 2));
}

void ControllerDialog::showEvent(QShowEvent* event) {
  // Placeholders at 5.9:1 on white (Qt draws them half transparent, 4.0:1). Set on each field as it
  // shows: the style sheet's polish would reset a colour the window passed on.
  for (auto* field : findChildren<QLineEdit*>()) {
    QPalette colours = field->palette();
    colours.setColor(QPalette::PlaceholderText, QColor(0x5f, 0x65, 0x6c));
    field->setPalette(colours);
  }
  QDialog::showEvent(event);
}

void ControllerDialog::done(int result) {
  if (!mClosing) {
    mClosing = true;
    windowEnding();
    mController.windowWillClose();
  }
  QDialog::done(result);
}

// Return and Enter press the focused button (Cancel, Refuse this site, a pad key, ...): Qt's dialog
// would press its default button instead, and a Cancel pressed with the keyboard would confirm the
// PIN typed. With the focus in a field or the table, they are the dialog's confirm as before.
void ControllerDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    mController.onClickedCancel();
    return;
  }
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    if (auto* button = qobject_cast<QAbstractButton*>(focusWidget()); button != nullptr && button->window() == this) {
      if (button->isEnabled()) button->click();
      return;
    }
  }
  QDialog::keyPressEvent(event);
}

void ControllerDialog::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange) {
    if (isActiveWindow()) {
      mController.windowDidBecomeMain();
      becameMain();
    } else {
      mController.windowDidResignMain();
      resignedMain();
    }
  }
  QDialog::changeEvent(event);
}

QPushButton* ControllerDialog::makeButton(const QString& title) {
  auto* button = new QPushButton(title, this);
  button->setAutoDefault(false);
  button->setMinimumWidth(96);
  return button;
}

ControllerDialog::OkCancel ControllerDialog::makeOkCancel() {
  auto* ok = new QPushButton(Text("TEXT_OK"), this);
  ok->setObjectName(QStringLiteral("btnOK"));
  ok->setDefault(true);
  ok->setMinimumWidth(96);
  auto* cancel = makeButton(Text("TEXT_CANCEL"));
  cancel->setObjectName(QStringLiteral("btnCancel"));
  return {ok, cancel};
}

QHBoxLayout* ControllerDialog::buttonRow(QPushButton* ok, QPushButton* cancel) {
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(cancel);
  row->addWidget(ok);
  offerRefuseSite(row, cancel);
  return row;
}

void ControllerDialog::offerRefuseSite(QBoxLayout* row, QPushButton* cancel) {
  if (!mController.offersRefuseSite()) return;
  auto* refuse = makeButton(Text("BUTTON_REFUSE_SITE"));
  refuse->setObjectName(QStringLiteral("btnRefuseSite"));
  row->insertWidget(0, refuse);
  // Refusing ends the dialog as its Cancel does, whatever the dialog's own way of cancelling.
  connect(refuse, &QPushButton::clicked, this, [this, cancel] {
    mController.chooseRefuseSite();
    cancel->click();
  });
}

QLabel* ControllerDialog::makeRequestingHostLine() {
  if (mRequestingHost == nullptr) {
    mRequestingHost = new QLabel(this);
    mRequestingHost->setObjectName(QStringLiteral("requestingHost"));
    mRequestingHost->setTextFormat(Qt::PlainText);
    mRequestingHost->setStyleSheet(
        QStringLiteral("#requestingHost { font-weight: bold; color: #1f4163; background: #e6eef7; border-radius: 4px; "
                       "padding: 6px 10px; }"));
    showRequestingHost();
  }
  return mRequestingHost;
}

RequestingHostText RequestingHostLine(const std::string& host, bool notSecure, const QFont& font,
                                      const QScreen* screen) {
  const char* key = notSecure ? "MESSAGE_REQUESTED_BY_NOT_SECURE" : "MESSAGE_REQUESTED_BY";
  const std::string format = LocalizedString(key);
  RequestingHostText line;
  line.full = host.empty() ? QString() : ToQString(FormatLocalized(format, {host}));
  line.shown = line.full;
  QFont bold = font;
  bold.setBold(true);
  const QFontMetrics metrics(bold);
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  const int limit = std::min(640, (screen != nullptr ? screen->availableGeometry().width() : 1024) - 160);
  const std::size_t kept = RegistrableDomainStart(host);
  if (host.empty() || kept == 0 || metrics.horizontalAdvance(line.full) <= limit) return line;
  const QString head = ToQString(host.substr(0, kept));
  const QString tail = QStringLiteral("…") + ToQString(host.substr(kept));
  for (qsizetype n = head.size() - 1; n >= 0; --n) {
    line.shown = ToQString(FormatLocalized(format, {(head.left(n) + tail).toStdString()}));
    if (metrics.horizontalAdvance(line.shown) <= limit) break;
  }
  return line;
}

// Read when the line is made and at every refresh (texts of a language switched meanwhile show then).
// A host too long for the line is shortened (RequestingHostLine); the whole line stays its tool tip
// and its accessible name.
void ControllerDialog::showRequestingHost() {
  if (mRequestingHost == nullptr) return;
  const std::string& host = mController.requestingHost();
  const RequestingHostText line =
      RequestingHostLine(host, mController.requestingPageNotSecure(), mRequestingHost->font(), screen());
  mRequestingHost->setText(line.shown);
  mRequestingHost->setToolTip(line.shown != line.full ? line.full : QString());
  mRequestingHost->setAccessibleName(line.full);
  mRequestingHost->setVisible(!host.empty());
  setAccessibleDescription(line.full);  // read with the window's title when it opens
}

namespace {

// A hint beside a field or below a question: grey, yet 7:1 against the window's light grey.
QString HintStyle() { return QStringLiteral("color: #4d535a;"); }

QLabel* MessageLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setMinimumWidth(320);
  return label;
}

// A field's label: its buddy, and the field's accessible name (the label's text without its colon).
QLabel* FieldLabel(const QString& text, QWidget* field, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setBuddy(field);
  QString name = text.trimmed();
  while (name.endsWith(QLatin1Char(':')) || name.endsWith(QChar(0xFF1A))) name.chop(1);
  field->setAccessibleName(name.trimmed());
  return label;
}

QLabel* TokenIcon(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(StatusBarButtonImage().pixmap(48, 48));
  label->setAlignment(Qt::AlignTop);
  return label;
}

// A password field showing `text`. The echo mode is set while the field is still empty: Qt then
// reserves room for a password in the field's own buffer, so typing rarely moves (and leaves
// behind) its text.
QLineEdit* SecretField(const kx::Secret& text, const QString& placeholder, QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setEchoMode(QLineEdit::Password);
  SetSecretText(*field, text.view());
  field->setPlaceholderText(placeholder);
  field->setMinimumWidth(220);
  return field;
}

// ---- Login ----------------------------------------------------------------------------------

class LoginDialog final : public ControllerDialog {
 public:
  explicit LoginDialog(LoginTokenWindowController& controller) : ControllerDialog(controller), mLogin(controller) {
    setWindowTitle(Text("LOGIN_WINDOW_TITLE"));
    auto* top = new QHBoxLayout;
    top->setSpacing(16);
    top->addWidget(TokenIcon(this));
    auto* form = new QGridLayout;
    form->setHorizontalSpacing(10);
    form->setVerticalSpacing(10);
    form->addWidget(MessageLabel(Text("LOGIN_MESSAGE"), this), 0, 0, 1, 2);
    int row = 1;
    if (!controller.purposeKey.empty()) {
      // What the PIN is for (the site a person signs in to, the digest to sign), to compare with
      // what the page or the server shows.
      auto* purpose = MessageLabel(
          ToQString(kx::FormatLocalized(kx::LocalizedString(controller.purposeKey), controller.purposeArguments)),
          this);
      purpose->setObjectName(QStringLiteral("loginPurpose"));
      QFont bold = purpose->font();
      bold.setBold(true);
      purpose->setFont(bold);
      purpose->setTextInteractionFlags(Qt::TextSelectableByMouse);
      form->addWidget(purpose, row++, 0, 1, 2);
    }
    if (!controller.warningKey.empty()) {
      // What the token says about its PIN (few tries left, the final try), before the PIN is typed.
      auto* warning = MessageLabel(Text(controller.warningKey), this);
      warning->setObjectName(QStringLiteral("pinWarning"));
      QFont bold = warning->font();
      bold.setBold(true);
      warning->setFont(bold);
      form->addWidget(warning, row++, 0, 1, 2);
    }
    if (auto* named = dynamic_cast<CLoginTokenWindowController*>(&controller)) {
      form->addWidget(new QLabel(Text("LOGIN_CERT_LABEL"), this), row, 0);
      mCommonName = new QLabel(ToQString(named->txtCommonName), this);
      QFont bold = mCommonName->font();
      bold.setBold(true);
      mCommonName->setFont(bold);
      mCommonName->setTextInteractionFlags(Qt::TextSelectableByMouse);
      form->addWidget(mCommonName, row++, 1);
    }
    mPassword = SecretField(controller.txtPassword, {}, this);
    mPassword->setObjectName(QStringLiteral("txtPassword"));
    form->addWidget(FieldLabel(Text("LOGIN_PIN_LABEL"), mPassword, this), row, 0);
    form->addWidget(mPassword, row, 1);
    top->addLayout(form, 1);

    auto [ok, cancel] = makeOkCancel();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(18);
    layout->addWidget(makeRequestingHostLine());
    layout->addLayout(top);
    layout->addLayout(buttonRow(ok, cancel));

    connect(ok, &QPushButton::clicked, this, [this] { mLogin.onClickedOK(); });
    connect(cancel, &QPushButton::clicked, this, [this] { mLogin.onClickedCancel(); });
    mPassword->setFocus();
  }
  ~LoginDialog() override { WipeLineEdit(*mPassword); }

 protected:
  // The PIN is read once, as the window ends: the controller keeps it for the caller and for the
  // next showing; the field is wiped.
  void windowEnding() override {
    AssignSecret(mLogin.txtPassword, mPassword->text());
    WipeLineEdit(*mPassword);
  }

  void refresh() override {
    if (mCommonName != nullptr) {
      if (auto* named = dynamic_cast<CLoginTokenWindowController*>(&mLogin))
        mCommonName->setText(ToQString(named->txtCommonName));
    }
  }

 private:
  LoginTokenWindowController& mLogin;
  QLineEdit* mPassword = nullptr;
  QLabel* mCommonName = nullptr;
};

// ---- Change PIN -----------------------------------------------------------------------------

class ChangePinDialog final : public ControllerDialog {
 public:
  explicit ChangePinDialog(ChangeTokenPINWindowController& controller)
      : ControllerDialog(controller), mChange(controller) {
    setWindowTitle(Text("CHANGE_PIN_WINDOW_TITLE"));
    auto* form = new QGridLayout;
    form->setHorizontalSpacing(10);
    form->setVerticalSpacing(10);
    form->addWidget(MessageLabel(Text("CHANGE_PIN_MESSAGE"), this), 0, 0, 1, 2);
    const char* labels[] = {"CHANGE_PIN_OLD_LABEL", "CHANGE_PIN_NEW_LABEL", "CHANGE_PIN_REPEAT_LABEL"};
    const char* names[] = {"txtOldPIN", "txtNewPIN1", "txtNewPIN2"};
    for (int i = 0; i < 3; ++i) {
      mFields[i] = SecretField(*targets()[i], {}, this);
      mFields[i]->setObjectName(QString::fromLatin1(names[i]));
      form->addWidget(FieldLabel(Text(labels[i]), mFields[i], this), i + 1, 0);
      form->addWidget(mFields[i], i + 1, 1);
    }
    auto* rule = new QLabel(Text("CHANGE_PIN_RULE"), this);
    rule->setStyleSheet(HintStyle());
    form->addWidget(rule, 4, 1);
    auto* top = new QHBoxLayout;
    top->setSpacing(16);
    top->addWidget(TokenIcon(this));
    top->addLayout(form, 1);

    auto [ok, cancel] = makeOkCancel();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(18);
    layout->addWidget(makeRequestingHostLine());
    layout->addLayout(top);
    layout->addLayout(buttonRow(ok, cancel));
    connect(ok, &QPushButton::clicked, this, [this] { mChange.onClickedOK(); });
    connect(cancel, &QPushButton::clicked, this, [this] { mChange.onClickedCancel(); });
    focusSelectedField();
  }
  ~ChangePinDialog() override {
    for (QLineEdit* field : mFields) WipeLineEdit(*field);
  }

 protected:
  void becameMain() override { focusSelectedField(); }

  // The three PINs are read once, as the window ends (see LoginDialog).
  void windowEnding() override {
    for (int i = 0; i < 3; ++i) {
      AssignSecret(*targets()[i], mFields[i]->text());
      WipeLineEdit(*mFields[i]);
    }
  }

 private:
  std::array<kx::Secret*, 3> targets() const { return {&mChange.txtOldPIN, &mChange.txtNewPIN1, &mChange.txtNewPIN2}; }

  void focusSelectedField() {
    QLineEdit* field = mFields[mChange.focusedField()];
    field->setFocus();
    field->selectAll();
  }

  ChangeTokenPINWindowController& mChange;
  QLineEdit* mFields[3] = {};
};

// ---- Keypad ---------------------------------------------------------------------------------

class KeypadDialog final : public ControllerDialog {
 public:
  explicit KeypadDialog(KeypadWindowController& controller) : ControllerDialog(controller), mPad(controller) {
    const bool extended = controller.isExtended();
    setWindowTitle(Text(extended ? "EXGRD_WINDOW_TITLE" : "GRD_WINDOW_TITLE"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(14);
    layout->addWidget(makeRequestingHostLine());
    auto* header = new QHBoxLayout;
    header->setSpacing(16);
    header->addWidget(TokenIcon(this));
    header->addWidget(MessageLabel(Text(extended ? "EXGRD_MESSAGE" : "GRD_MESSAGE"), this), 1);
    layout->addLayout(header);

    auto* form = new QGridLayout;
    form->setHorizontalSpacing(10);
    form->setVerticalSpacing(10);
    form->addWidget(new QLabel(Text("GRD_CAPTCHA_LABEL"), this), 0, 0);
    mCaptcha = new QPushButton(this);
    mCaptcha->setObjectName(QStringLiteral("btnGenerateCaptcha"));
    mCaptcha->setAutoDefault(false);
    mCaptcha->setFocusPolicy(Qt::NoFocus);
    mCaptcha->setToolTip(Text("GRD_REFRESH_BUTTON"));
    QFont code = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    code.setPointSizeF(code.pointSizeF() * 1.6);
    code.setBold(true);
    code.setLetterSpacing(QFont::AbsoluteSpacing, 4);
    mCaptcha->setFont(code);
    mCaptcha->setMinimumSize(170, 44);
    mCaptcha->setStyleSheet(QStringLiteral(
        "QPushButton { background: #f4efe1; color: #3b2f1a; border: 1px dashed #a08c5b; border-radius: 4px; }"));
    form->addWidget(mCaptcha, 0, 1);
    auto* refresh = makeButton(Text("GRD_REFRESH_BUTTON"));
    refresh->setObjectName(QStringLiteral("btnRefreshGr"));
    form->addWidget(refresh, 0, 2);
    mCode = new QLineEdit(ToQString(controller.tfPin), this);
    mCode->setObjectName(QStringLiteral("tfPin"));
    mCode->setPlaceholderText(Text("IDS_INPUT_BMNUM"));
    mCode->setAccessibleName(Text("IDS_INPUT_BMNUM"));
    form->addWidget(mCode, 1, 1, 1, 2);
    if (extended) {
      mPassword = SecretField(controller.tfPassword, Text("IDS_INPUT_TOKEN_PIN"), this);
      mPassword->setObjectName(QStringLiteral("tfPassword"));
      form->addWidget(FieldLabel(Text("GRD_PIN_LABEL"), mPassword, this), 2, 0);
      form->addWidget(mPassword, 2, 1);
      auto* clear = makeButton(Text("GRD_CLEAR_BUTTON"));
      clear->setObjectName(QStringLiteral("btnClearPassword"));
      form->addWidget(clear, 2, 2);
      auto& ex = static_cast<ShowExGrdWindowController&>(controller);
      connect(clear, &QPushButton::clicked, this, [this, &ex] {
        handPinToController();
        ex.btnClearPasswordClicked();
      });
    }
    form->setColumnStretch(1, 1);
    layout->addLayout(form);

    auto* pad = new QGridLayout;
    pad->setSpacing(8);
    for (std::size_t k = 0; k < kPadKeys; ++k) {
      auto* key = new QPushButton(this);
      key->setObjectName(QStringLiteral("btnNum%1").arg(k));
      key->setAutoDefault(false);
      // In the Tab order after the fields, before the decoy: Space or Return presses the focused key.
      // A click does not take the focus: the code typed after a mouse click still goes to its field.
      key->setFocusPolicy(Qt::TabFocus);
      key->setMinimumSize(72, 48);
      QFont font = key->font();
      font.setPointSizeF(font.pointSizeF() * 1.3);
      key->setFont(font);
      pad->addWidget(key, static_cast<int>(k / 5), static_cast<int>(k % 5));
      key->installEventFilter(this);  // the arrow keys (eventFilter)
      mKeys[k] = key;
      connect(key, &QPushButton::clicked, this, [this, k] {
        handPinToController();
        mPad.btnNumClicked(k);
      });
    }
    auto* padFrame = new QWidget(this);
    padFrame->setObjectName(QStringLiteral("pad"));
    padFrame->setLayout(pad);
    // The focused key is drawn white with a thick dark border: seen at once, whatever the style.
    padFrame->setStyleSheet(QStringLiteral(
        "#pad { background: #eef2f6; border-radius: 6px; }"
        "#pad QPushButton:focus { background: #ffffff; border: 3px solid #0b3d6e; border-radius: 4px; }"));
    pad->setContentsMargins(10, 10, 10, 10);
    layout->addWidget(padFrame);

    mDecoy = makeButton(Text("IDS_BTN_CONFIRM"));
    mDecoy->setObjectName(QStringLiteral("btnConfirm"));
    auto* cancel = makeButton(Text("IDS_CANCEL_STRING"));
    cancel->setObjectName(QStringLiteral("btnCancel"));
    layout->addLayout(buttonRow(mDecoy, cancel));

    connect(mCaptcha, &QPushButton::clicked, this, [this] {
      handPinToController();
      mPad.btnRefreshGrClicked();
    });
    connect(refresh, &QPushButton::clicked, this, [this] {
      handPinToController();
      mPad.btnRefreshGrClicked();
    });
    connect(mCode, &QLineEdit::textEdited, this, [this](const QString& text) { mPad.tfPin = text.toStdString(); });
    connect(mDecoy, &QPushButton::clicked, this, [this] { mPad.btnConfirmClicked(); });
    connect(cancel, &QPushButton::clicked, this, [this] { mPad.onClickedCancel(); });
    mCode->setFocus();
  }
  ~KeypadDialog() override {
    if (mPassword != nullptr) WipeLineEdit(*mPassword);
  }

 protected:
  void refresh() override {
    mCaptcha->setText(ToQString(mPad.captcha));
    // A screen reader reads the code symbol by symbol, on the picture and in the field it goes into.
    const QString spoken = ToQString(SpokenCaptcha(mPad.captcha));
    mCaptcha->setAccessibleName(spoken);
    mCode->setAccessibleDescription(spoken);
    for (std::size_t k = 0; k < kPadKeys; ++k) {
      const PadKey& key = mPad.btnNumArray[k];
      mKeys[k]->setText(ToQString(key.title));
      mKeys[k]->setAccessibleName(ToQString(key.title));
      mKeys[k]->setProperty("padTag", key.tag);  // what the key does, for tools that read the window
      mKeys[k]->setStyleSheet(
          key.tag == kConfirmKeyTag ? QStringLiteral("QPushButton { font-weight: bold; color: #1f4163; }") : QString());
    }
    if (mCode->text().toStdString() != mPad.tfPin) mCode->setText(ToQString(mPad.tfPin));
    if (mPassword != nullptr) {
      // Compared in place, without a copy of the PIN; the shared reference is let go of before the
      // field is rewritten, so that the old text can be wiped.
      bool same = false;
      {
        const QString shown = mPassword->text();
        same = QAnyStringView::equal(shown, QUtf8StringView(mPad.tfPassword.view()));
      }
      if (!same) SetSecretText(*mPassword, mPad.tfPassword.view());
    }
  }

  // The arrow keys move the focus within the pad (two rows of five), stopping at its edges. Seen
  // before the key itself: a push button would move the focus in its own order, out of the pad.
  bool eventFilter(QObject* watched, QEvent* event) override {
    const auto focused = std::find(std::begin(mKeys), std::end(mKeys), watched);
    if (focused == std::end(mKeys) || event->type() != QEvent::KeyPress)
      return ControllerDialog::eventFilter(watched, event);
    const auto* key = static_cast<const QKeyEvent*>(event);
    if (key->modifiers() != Qt::NoModifier && key->modifiers() != Qt::KeypadModifier) return false;
    const int at = static_cast<int>(focused - std::begin(mKeys));
    int to = -1;
    switch (key->key()) {
      case Qt::Key_Left:
        to = at % 5 > 0 ? at - 1 : at;
        break;
      case Qt::Key_Right:
        to = at % 5 < 4 ? at + 1 : at;
        break;
      case Qt::Key_Up:
        to = at >= 5 ? at - 5 : at;
        break;
      case Qt::Key_Down:
        to = at < 5 ? at + 5 : at;
        break;
      default:
        return false;
    }
    mKeys[to]->setFocus(Qt::OtherFocusReason);
    return true;
  }

  // The field is wiped as the window ends; the controller has had the PIN at the confirm key and
  // has wiped its own copy once the PIN was used.
  void windowEnding() override {
    if (mPassword != nullptr) WipeLineEdit(*mPassword);
  }

 private:
  // The PIN goes to the controller only before a controller action that may read it or redraw
  // the window (the controller's copy is then the one shown), not on every keystroke.
  void handPinToController() {
    if (mPassword == nullptr) return;
    auto& ex = static_cast<ShowExGrdWindowController&>(mPad);
    AssignSecret(ex.tfPassword, mPassword->text());
  }

  KeypadWindowController& mPad;
  QPushButton* mCaptcha = nullptr;
  QLineEdit* mCode = nullptr;
  QLineEdit* mPassword = nullptr;
  QPushButton* mDecoy = nullptr;
  QPushButton* mKeys[kPadKeys] = {};
};

// ---- Certificate selection ------------------------------------------------------------------

class SelectCertificateDialog final : public ControllerDialog {
 public:
  explicit SelectCertificateDialog(SelectCertificationController& controller)
      : ControllerDialog(controller), mSelect(controller) {
    setWindowTitle(Text("IDS_SELECT_CERT_TITLE"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(14);
    layout->addWidget(makeRequestingHostLine());
    layout->addWidget(MessageLabel(Text("IDS_SELECT_CERT_MESSAGE"), this));

    mTable = new QTableWidget(static_cast<int>(controller.numberOfRowsInTableView()),
                              static_cast<int>(std::size(kCertificateColumns)), this);
    mTable->setObjectName(QStringLiteral("mCertList"));
    mTable->setAccessibleName(Text("ACCESSIBLE_CERT_TABLE"));
    QStringList headers;
    for (const auto& column : kCertificateColumns) headers << Text(column.titleKey);
    mTable->setHorizontalHeaderLabels(headers);
    mTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    mTable->setSelectionMode(QAbstractItemView::SingleSelection);
    mTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    mTable->verticalHeader()->setVisible(false);
    mTable->setAlternatingRowColors(true);
    mTable->setWordWrap(false);
    mTable->setTextElideMode(Qt::ElideRight);
    mTable->setTabKeyNavigation(false);  // Tab leaves the table for the buttons; arrows move between rows
    for (int row = 0; row < mTable->rowCount(); ++row) {
      const auto at = static_cast<std::size_t>(row);
      // Not valid now: said in the row's text ("(Expired) ...") and to a screen reader in every cell.
      const QString status = ToQString(controller.validityText(at));
      for (int col = 0; col < mTable->columnCount(); ++col) {
        auto* item = new QTableWidgetItem(ToQString(controller.objectValue(kCertificateColumns[col].identifier, at)));
        item->setToolTip(item->text());  // the whole text of a cell shown elided
        if (!status.isEmpty()) {
          item->setData(Qt::AccessibleDescriptionRole, status);
          QFont italic = item->font();
          italic.setItalic(true);
          item->setFont(italic);
          item->setForeground(QColor(0x4a, 0x4f, 0x56));
        }
        mTable->setItem(row, col, item);
      }
    }
    // Every column shows: a long name or issuer is elided (its whole text in the tool tip), the
    // table as wide as its columns but no wider than the screen leaves room for.
    mTable->resizeColumnsToContents();
    const QScreen* screen = QGuiApplication::primaryScreen();
    const int room = screen != nullptr ? screen->availableGeometry().width() - 80 : 960;
    const int frame = 2 * mTable->frameWidth() + mTable->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    auto isName = [](int col) {
      return kCertificateColumns[col].identifier == "IssueTo" || kCertificateColumns[col].identifier == "Issuer";
    };
    int fixedWidth = 0;  // serial and dates, shown whole
    for (int col = 0; col < mTable->columnCount(); ++col) {
      mTable->setColumnWidth(col, mTable->columnWidth(col) + 18);
      if (!isName(col)) fixedWidth += mTable->columnWidth(col);
    }
    // The name and the issuer share what is left, each at most 260 pixels and at least 80.
    const int nameWidth = std::clamp((room - 40 - frame - fixedWidth) / 2, 80, 260);
    int columnsWidth = fixedWidth;
    for (int col = 0; col < mTable->columnCount(); ++col) {
      if (!isName(col)) continue;
      mTable->setColumnWidth(col, std::min(mTable->columnWidth(col), nameWidth));
      columnsWidth += mTable->columnWidth(col);
    }
    mTable->horizontalHeader()->setStretchLastSection(true);
    mTable->setMinimumSize(std::min(std::max(columnsWidth + frame, 560), room - 40), 200);
    layout->addWidget(mTable, 1);

    auto [ok, cancel] = makeOkCancel();
    layout->addLayout(buttonRow(ok, cancel));
    connect(ok, &QPushButton::clicked, this, [this] { confirm(); });
    connect(cancel, &QPushButton::clicked, this, [this] { mSelect.onClickedCancel(); });
    connect(mTable, &QTableWidget::cellDoubleClicked, this, [this](int, int) { confirm(); });
  }

 protected:
  void resignedMain() override {
    const bool onTop = SelectCertificationController::windowLevelAfterResignMain(DefaultAlwaysOnTop()) != 0;
    if (onTop == windowFlags().testFlag(Qt::WindowStaysOnTopHint)) return;
    // setWindowFlag would hide the window, and hiding a dialog ends its modal session: the new
    // level goes to the shown window directly.
    Qt::WindowFlags flags = windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, onTop);
    overrideWindowFlags(flags);
    if (QWindow* window = windowHandle()) window->setFlags(flags);
  }

 private:
  void confirm() {
    std::vector<int> rows;
    for (const QModelIndex& index : mTable->selectionModel()->selectedRows()) rows.push_back(index.row());
    mSelect.btnOK(rows);
  }

  SelectCertificationController& mSelect;
  QTableWidget* mTable = nullptr;
};

// ---- Sign progress --------------------------------------------------------------------------

class SignProgressDialog final : public ControllerDialog {
 public:
  explicit SignProgressDialog(SignProgressWindowController& controller)
      : ControllerDialog(controller), mProgress(controller) {
    setWindowTitle(Text("SIGN_PROGRESS_WINDOW_TITLE"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(14);
    layout->addWidget(makeRequestingHostLine());
    auto* top = new QHBoxLayout;
    top->setSpacing(16);
    top->addWidget(TokenIcon(this));
    mMessage = MessageLabel(ToQString(controller.txtSignMessage), this);
    mMessage->setObjectName(QStringLiteral("txtSignMessage"));
    top->addWidget(mMessage, 1);
    layout->addLayout(top);
    mBar = new QProgressBar(this);
    mBar->setObjectName(QStringLiteral("indicator"));
    mBar->setAccessibleName(Text("ACCESSIBLE_SIGN_PROGRESS"));
    mBar->setTextVisible(false);
    mBar->setMinimumWidth(360);
    layout->addWidget(mBar);
    auto* cancel = makeButton(Text("IDS_CANCEL_STRING"));
    cancel->setObjectName(QStringLiteral("btnCancel"));
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(cancel);
    offerRefuseSite(row, cancel);
    layout->addLayout(row);
    connect(cancel, &QPushButton::clicked, this, [this] { mProgress.onClickedCancel(); });
    refresh();
  }

 protected:
  void refresh() override {
    if (mProgress.txtSignMessage.empty()) mProgress.txtSignMessage = mProgress.progressText();
    const QString message = ToQString(mProgress.txtSignMessage);
    if (message != mMessage->text()) {
      mMessage->setText(message);
      // Told to a screen reader as it changes ("Signed 2 of 5…"), with the bar's value change.
      mBar->setAccessibleDescription(message);
    }
    const int total = mProgress.SignTotalCount.load();
    if (total > 0) {
      mBar->setRange(0, total);
      mBar->setValue(std::min(mProgress.SignFinishCount.load(), total));
    } else {
      mBar->setRange(0, 0);  // busy
    }
  }

 private:
  SignProgressWindowController& mProgress;
  QLabel* mMessage = nullptr;
  QProgressBar* mBar = nullptr;
};

// ---- Token replug ---------------------------------------------------------------------------

// Whether `key` answers "press any key to cancel": Escape, or a key that types something (a letter,
// a digit, Space, Return). A modifier alone (Shift, Control, Alt, Super, AltGr), a lock key, or a
// combination with Control, Alt or Super (the start of Alt+Tab, a shortcut) types nothing.
bool CancelsReplug(const QKeyEvent& key) {
  if (key.key() == Qt::Key_Escape) return true;
  if ((key.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0) return false;
  switch (key.key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      return true;
    default:
      break;
  }
  const QString text = key.text();
  return !text.isEmpty() && text.front().isPrint();
}

// The dialog's view: takes keyboard focus, and any key the person presses to type cancels (not the
// repeats of a key held down since before the dialog showed: see HeldKeyFilter).
class ReplugTokenView final : public QWidget {
 public:
  ReplugTokenView(ReplugTokenWindowController* parentController, QWidget* parent)
      : QWidget(parent), parent_(parentController) {
    setFocusPolicy(Qt::StrongFocus);
    setObjectName(QStringLiteral("replugTokenView"));
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (parent_ != nullptr && CancelsReplug(*event)) parent_->doCancel();
  }

 private:
  ReplugTokenWindowController* parent_;
};

// The notice of a reader's own PIN pad: the page, the token icon and what to do; it closes when
// the login on the reader returns.
class PinPadDialog final : public ControllerDialog {
 public:
  explicit PinPadDialog(PinPadWindowController& controller) : ControllerDialog(controller) {
    setWindowTitle(Text("PIN_PAD_WINDOW_TITLE"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);
    layout->addWidget(makeRequestingHostLine());
    auto* top = new QHBoxLayout;
    top->setSpacing(16);
    top->addWidget(TokenIcon(this));
    auto* message = MessageLabel(Text("MESSAGE_PIN_PAD"), this);
    message->setObjectName(QStringLiteral("txtPinPadMessage"));
    top->addWidget(message, 1);
    layout->addLayout(top);
  }
};

class ReplugDialog final : public ControllerDialog {
 public:
  explicit ReplugDialog(ReplugTokenWindowController& controller) : ControllerDialog(controller), mReplug(controller) {
    setWindowTitle(Text("REPLUG_WINDOW_TITLE"));
    setProperty(kAnyKeyAnswers, true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* view = new ReplugTokenView(&controller, this);
    outer->addWidget(view);
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->setSpacing(12);
    QLabel* host = makeRequestingHostLine();
    host->setAlignment(Qt::AlignCenter);
    layout->addWidget(host);

    auto* pictures = new QHBoxLayout;
    mPlugout = new QLabel(view);
    mPlugout->setObjectName(QStringLiteral("ivPlugout"));
    mPlugout->setPixmap(ReplugPicture(false, 120));
    mPlugin = new QLabel(view);
    mPlugin->setObjectName(QStringLiteral("ivPlugin"));
    mPlugin->setPixmap(ReplugPicture(true, 120));
    pictures->addStretch(1);
    pictures->addWidget(mPlugout);
    pictures->addWidget(mPlugin);
    pictures->addStretch(1);
    layout->addLayout(pictures);

    mMessage = new QLabel(view);
    mMessage->setObjectName(QStringLiteral("txtRequestMessage"));
    mMessage->setAlignment(Qt::AlignCenter);
    mMessage->setWordWrap(true);
    QFont big = mMessage->font();
    big.setPointSizeF(big.pointSizeF() * 1.25);
    big.setBold(true);
    mMessage->setFont(big);
    mMessage->setMinimumWidth(460);
    layout->addWidget(mMessage);

    mRemain = new QLabel(view);
    mRemain->setObjectName(QStringLiteral("txtRemainTime"));
    mRemain->setAlignment(Qt::AlignCenter);
    QFont countdown = mRemain->font();
    countdown.setPointSizeF(countdown.pointSizeF() * 1.5);
    mRemain->setFont(countdown);
    layout->addWidget(mRemain);

    auto* bar = new QProgressBar(view);
    bar->setObjectName(QStringLiteral("indicator"));
    bar->setAccessibleName(Text("ACCESSIBLE_REPLUG_WAIT"));
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setMaximumHeight(10);
    layout->addWidget(bar);

    auto* hint = new QLabel(Text("REPLUG_CANCEL_HINT"), view);
    hint->setAlignment(Qt::AlignCenter);
    hint->setStyleSheet(HintStyle());
    auto* cancel = makeButton(Text("IDS_CANCEL_STRING"));
    cancel->setObjectName(QStringLiteral("btnCancel"));
    cancel->setFocusPolicy(Qt::NoFocus);
    auto* row = new QHBoxLayout;
    row->addWidget(hint, 1);
    row->addWidget(cancel);
    offerRefuseSite(row, cancel);
    layout->addLayout(row);
    connect(cancel, &QPushButton::clicked, this, [this] { mReplug.doCancel(); });
    view->setFocus();
    refresh();
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (CancelsReplug(*event)) mReplug.doCancel();
  }

  void refresh() override {
    mMessage->setText(ToQString(mReplug.txtRequestMessage));
    mRemain->setText(ToQString(mReplug.txtRemainTime));
    mPlugout->setVisible(mReplug.ivPlugoutVisible);
    mPlugin->setVisible(mReplug.ivPluginVisible);
  }

 private:
  ReplugTokenWindowController& mReplug;
  QLabel* mPlugout = nullptr;
  QLabel* mPlugin = nullptr;
  QLabel* mMessage = nullptr;
  QLabel* mRemain = nullptr;
};

}  // namespace

std::unique_ptr<ControllerDialog> CreateDialogFor(TokenWindowController& controller) {
  if (auto* login = dynamic_cast<LoginTokenWindowController*>(&controller))
    return std::make_unique<LoginDialog>(*login);
  if (auto* change = dynamic_cast<ChangeTokenPINWindowController*>(&controller)) {
    return std::make_unique<ChangePinDialog>(*change);
  }
  if (auto* pad = dynamic_cast<KeypadWindowController*>(&controller)) return std::make_unique<KeypadDialog>(*pad);
  if (auto* select = dynamic_cast<SelectCertificationController*>(&controller)) {
    return std::make_unique<SelectCertificateDialog>(*select);
  }
  if (auto* progress = dynamic_cast<SignProgressWindowController*>(&controller)) {
    return std::make_unique<SignProgressDialog>(*progress);
  }
  if (auto* replug = dynamic_cast<ReplugTokenWindowController*>(&controller)) {
    return std::make_unique<ReplugDialog>(*replug);
  }
  if (auto* pinPad = dynamic_cast<PinPadWindowController*>(&controller)) return std::make_unique<PinPadDialog>(*pinPad);
  return nullptr;
}

}  // namespace kx::qt
