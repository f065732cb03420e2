// Preloaded (LD_PRELOAD) into the agent under test: while a keypad is on screen, writes what a
// user sees to the file named by KESTO_DIALOG_STATE_FILE, so that a test can click the shuffled
// keys as a person would. One line each: "captcha=TEXT", "keyN=X,Y,TAG" (the screen centre of pad
// key N and what it does), "decoy=X,Y" (the confirm button beside the pad), "refuseSite=X,Y" (the
// offer to refuse the page's site, when the dialog makes it). The file is replaced
// whole whenever that changes. Nothing of this is in the agent itself.
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QPushButton>
#include <QString>
#include <QWidget>

namespace {

constexpr int kPadKeys = 10;  // the pad keys btnNum0..btnNum9 of ui/qt/Dialogs.cpp

class KeypadProbe final : public QObject {
 public:
  explicit KeypadProbe(QString path) : QObject(QCoreApplication::instance()), mPath(std::move(path)) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint || event->type() == QEvent::Show) {
      if (auto* widget = qobject_cast<QWidget*>(watched)) Look(widget->window());
    }
    return false;
  }

 private:
  void Look(QWidget* window) {
    if (window == nullptr || !window->isVisible()) return;
    const auto* captcha = window->findChild<QPushButton*>(QStringLiteral("btnGenerateCaptcha"));
    const auto* decoy = window->findChild<QPushButton*>(QStringLiteral("btnConfirm"));
    if (captcha == nullptr || decoy == nullptr) return;  // not a keypad
    auto centre = [](const QWidget* w) { return w->mapToGlobal(w->rect().center()); };
    QString text = QStringLiteral("captcha=%1\n").arg(captcha->text());
    for (int k = 0; k < kPadKeys; ++k) {
      const auto* key = window->findChild<QPushButton*>(QStringLiteral("btnNum%1").arg(k));
      if (key == nullptr) return;
      const QPoint c = centre(key);
      text += QStringLiteral("key%1=%2,%3,%4\n").arg(k).arg(c.x()).arg(c.y()).arg(key->property("padTag").toInt());
    }
    const QPoint d = centre(decoy);
    text += QStringLiteral("decoy=%1,%2\n").arg(d.x()).arg(d.y());
    if (const auto* refuse = window->findChild<QPushButton*>(QStringLiteral("btnRefuseSite"))) {
      const QPoint r = centre(refuse);
      text += QStringLiteral("refuseSite=%1,%2\n").arg(r.x()).arg(r.y());
    }
    if (text == mLast) return;
    mLast = text;
    QFile file(mPath + QStringLiteral(".new"));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
      file.write(text.toUtf8());
      file.close();
      QFile::remove(mPath);
      file.rename(mPath);
    }
  }

  QString mPath;
  QString mLast;
};

void InstallKeypadProbe() {
  const QString path = qEnvironmentVariable("KESTO_DIALOG_STATE_FILE");
  // Runs inside the application object's constructor, before it is a QApplication: the filter
  // goes on the core application object, and only widgets' events reach it.
  if (path.isEmpty() || QCoreApplication::instance() == nullptr) return;
  QCoreApplication::instance()->installEventFilter(new KeypadProbe(path));
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(InstallKeypadProbe)
