#pragma once
// The user's settings (INI, per user): "AppleLanguages" (the stored language choice),
// "LanguageChosenByPerson" (whether the person made that choice in the tray, not a page) and
// "DefaultAlwaysOnTop". Stored in $XDG_CONFIG_HOME/KestoXHRService/KestoXHRService.ini. A file
// larger than kUserFileLimit is not read (logged): the choices then read as absent and a new
// language choice is not stored.
#include <QSettings>
#include <QString>
#include <memory>
#include <optional>
#include <string>

namespace kx::qt {

QString UserSettingsPath();
std::unique_ptr<QSettings> OpenUserSettings();

// The stored language choice (first element of "AppleLanguages"), if any.
std::optional<std::string> StoredLanguageChoice();
// Stores a one-element list with `languageName` under "AppleLanguages", and whether the person
// made the choice, and writes them out at once.
bool StoreLanguageChoice(const std::string& languageName, bool byPerson);
// Whether the stored language choice is the person's (absent: false).
bool LanguageChosenByPerson();
// "DefaultAlwaysOnTop" (absent: false).
bool DefaultAlwaysOnTop();

}  // namespace kx::qt
