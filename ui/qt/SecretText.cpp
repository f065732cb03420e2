#include "ui/qt/SecretText.h"

#include <openssl/crypto.h>

#include <QByteArray>
#include <QLineEdit>

#include "ui/PinDialogs.h"

namespace kx::qt {

void AssignSecret(kx::Secret& target, const QString& text) {
  QByteArray utf8 = text.toUtf8();
  target.assign(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
  if (!utf8.isEmpty() && utf8.isDetached()) OPENSSL_cleanse(utf8.data(), static_cast<std::size_t>(utf8.size()));
}

void WipeQString(QString& text) {
  // data() on a shared text would make a private copy first: only an unshared one is overwritten.
  if (!text.isEmpty() && text.isDetached()) {
    OPENSSL_cleanse(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
  }
  text.clear();
}

void WipeLineEdit(QLineEdit& field) {
  QString held = field.text();  // shares the field's buffer
  if (held.isEmpty()) return;
  field.setText(QString());  // the field lets go of it (and of its undo history)
  WipeQString(held);
}

void SetSecretText(QLineEdit& field, std::string_view text) {
  WipeLineEdit(field);
  if (text.empty()) return;
  QString copy = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  field.insert(copy);  // copied into the field's own buffer
  WipeQString(copy);
}

}  // namespace kx::qt
