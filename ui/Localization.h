#pragma once
// Localised texts. Every visible text of the dialogs, alerts and the tray menu is looked up by key
// in the string table of the current language. The launch language is the user's stored choice or
// the system's; a language bundle set at run time (SetLanguage) takes precedence over it until it
// is removed. Look-ups may run on any thread while the language changes on another.
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

// The languages the agent speaks, by language name.
inline constexpr std::string_view kLanguageNames[] = {"en", "zh-Hant", "zh-Hans"};

// Reads the string tables from the files <language name>.json in `dir` (an installed copy of
// resources/translations) instead of the copies built into the program; a language whose file is
// missing or not a JSON object keeps its built-in table. Takes effect only before the first
// look-up (call it at start-up). Logs the folder the tables came from.
void SetStringTablesDir(std::filesystem::path dir);

// The text of `key` in the current language; the key itself when the table has no such key.
std::string LocalizedString(std::string_view key);

// The language of look-ups while no language bundle is set. A name without a table is ignored.
void SetLaunchLanguage(std::string_view name);

// Sets (or, with nullopt, removes) the language bundle consulted before the launch language.
// A name without a table removes nothing and sets nothing: look-ups keep their current answers.
void SetLanguageBundle(std::optional<std::string_view> name);

// The language answering look-ups now.
std::string CurrentLanguageName();

// Whether a string table exists for `name`.
bool HasLanguageTable(std::string_view name);

// Every key of the string table of `name` (empty when there is none).
std::vector<std::string> LanguageTableKeys(std::string_view name);

// The language name that the process locale (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) asks for:
// zh_TW / zh_HK / zh_Hant -> "zh-Hant", other zh -> "zh-Hans", anything else "en".
std::string SystemLanguageName();

// Fills the placeholders of a localised format in order: "%d", "%@" and "%s" each take the next
// argument, "%%" is a percent sign; other text is copied. Missing arguments leave the rest empty.
std::string FormatLocalized(std::string_view format, std::initializer_list<std::string> arguments);
std::string FormatLocalized(std::string_view format, std::span<const std::string> arguments);

}  // namespace kx
