#include "ui/qt/UserSettings.h"

#include <QDir>
#include <QStringList>

namespace kx::qt {

QString UserSettingsPath() {
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (config.isEmpty()) config = QDir::homePath() + QStringLiteral("/.config");
  return config + QStringLiteral("/KestoXHRService/KestoXHRService.ini");
}

std::unique_ptr<QSettings> OpenUserSettings() {
  return std::make_unique<QSettings>(UserSettingsPath(), QSettings::IniFormat);
}

std::optional<std::string> StoredLanguageChoice() {
  const QStringList list = OpenUserSettings()->value(QStringLiteral("AppleLanguages")).toStringList();
  if (list.isEmpty() || list.front().isEmpty()) return std::nullopt;
  return list.front().toStdString();
}

bool StoreLanguageChoice(const std::string& languageName) {
  auto settings = OpenUserSettings();
  settings->setValue(QStringLiteral("AppleLanguages"), QStringList{QString::fromStdString(languageName)});
  settings->sync();
  return settings->status() == QSettings::NoError;
}

bool DefaultAlwaysOnTop() { return OpenUserSettings()->value(QStringLiteral("DefaultAlwaysOnTop"), false).toBool(); }

}  // namespace kx::qt
