#include "ui/qt/UserSettings.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include "base/BoundedFile.h"

namespace kx::qt {

QString UserSettingsPath() {
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (config.isEmpty()) config = QDir::homePath() + QStringLiteral("/.config");
  return config + QStringLiteral("/KestoXHRService/KestoXHRService.ini");
}

std::unique_ptr<QSettings> OpenUserSettings() {
  return std::make_unique<QSettings>(UserSettingsPath(), QSettings::IniFormat);
}

namespace {

// QSettings reads the whole file: one larger than the limit is left alone (and logged).
bool UserSettingsTooLarge() {
  return FileTooLarge(QFile::encodeName(UserSettingsPath()).toStdString(), kUserFileLimit);
}

}  // namespace

std::optional<std::string> StoredLanguageChoice() {
  if (UserSettingsTooLarge()) return std::nullopt;
  const QStringList list = OpenUserSettings()->value(QStringLiteral("AppleLanguages")).toStringList();
  if (list.isEmpty() || list.front().isEmpty()) return std::nullopt;
  return list.front().toStdString();
}

bool StoreLanguageChoice(const std::string& languageName, bool byPerson) {
  if (UserSettingsTooLarge()) return false;
  auto settings = OpenUserSettings();
  settings->setValue(QStringLiteral("AppleLanguages"), QStringList{QString::fromStdString(languageName)});
  settings->setValue(QStringLiteral("LanguageChosenByPerson"), byPerson);
  settings->sync();
  return settings->status() == QSettings::NoError;
}

bool LanguageChosenByPerson() {
  if (UserSettingsTooLarge()) return false;
  return OpenUserSettings()->value(QStringLiteral("LanguageChosenByPerson"), false).toBool();
}

bool DefaultAlwaysOnTop() {
  if (UserSettingsTooLarge()) return false;
  return OpenUserSettings()->value(QStringLiteral("DefaultAlwaysOnTop"), false).toBool();
}

}  // namespace kx::qt
