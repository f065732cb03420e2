#pragma once
// The run-time language switch as action code sees it. The application registers its switcher
// (which also refreshes the GUI and stores the choice); without one, only the look-ups switch.
#include <string>

namespace kx {

class LanguageSwitcher {
 public:
  virtual ~LanguageSwitcher() = default;
  // Makes `languageName` ("en", "zh-Hant", "zh-Hans") the language of every later look-up, tells
  // whoever shows texts (the tray menu) and stores the choice for the next launch.
  virtual void SwitchLanguage(const std::string& languageName) = 0;
};

// The switcher of the process (may be null: the look-ups alone then switch).
void SetLanguageSwitcher(LanguageSwitcher* switcher);
LanguageSwitcher* CurrentLanguageSwitcher();

// The language name selected by a SetLanguage request value, compared without regard to case:
// "en-us" -> "en", "zh-tw" -> "zh-Hant", "zh-cn" -> "zh-Hans"; empty for any other value.
std::string LanguageNameForRequest(const std::string& requestValue);

// Switches through the registered switcher, or the look-ups alone when none is registered.
void SwitchLanguage(const std::string& languageName);

}  // namespace kx
