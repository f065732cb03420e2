#pragma once
// The run-time language switch as action code sees it. The application registers its switcher
// (which also refreshes the GUI and stores the choice); without one, only the look-ups switch.
#include <string>

namespace kx {

// Who asks for a language: the person (the tray's Language menu) or a page (SetLanguage).
enum class LanguageChooser { Person, Page };

class LanguageSwitcher {
 public:
  virtual ~LanguageSwitcher() = default;
  // Makes `languageName` ("en", "zh-Hant", "zh-Hans") the language of every later look-up, tells
  // whoever shows texts (the tray menu) and stores the choice for the next launch. A language the
  // person chose wins over a page's: a page's request then changes nothing until the person
  // chooses again. Returns whether `languageName` is now the language.
  virtual bool SwitchLanguage(const std::string& languageName, LanguageChooser chooser) = 0;
};

// The switcher of the process (may be null: the look-ups alone then switch).
void SetLanguageSwitcher(LanguageSwitcher* switcher);
LanguageSwitcher* CurrentLanguageSwitcher();

// The language name selected by a SetLanguage request value, compared without regard to case:
// "en-us" -> "en", "zh-tw" -> "zh-Hant", "zh-cn" -> "zh-Hans"; empty for any other value.
std::string LanguageNameForRequest(const std::string& requestValue);

// Switches through the registered switcher, or the look-ups alone when none is registered (then
// whoever asks is followed). Returns whether `languageName` is now the language.
bool SwitchLanguage(const std::string& languageName, LanguageChooser chooser);

}  // namespace kx
