#include "ui/LanguageSwitcher.h"

#include <atomic>

#include "ui/Localization.h"

namespace kx {
namespace {
std::atomic<LanguageSwitcher*> gSwitcher{nullptr};
}

void SetLanguageSwitcher(LanguageSwitcher* switcher) { gSwitcher.store(switcher); }
LanguageSwitcher* CurrentLanguageSwitcher() { return gSwitcher.load(); }

std::string LanguageNameForRequest(const std::string& requestValue) {
  std::string lower;
  for (const char c : requestValue) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "en-us") return "en";
  if (lower == "zh-tw") return "zh-Hant";
  if (lower == "zh-cn") return "zh-Hans";
  return {};
}

bool SwitchLanguage(const std::string& languageName, LanguageChooser chooser) {
  if (LanguageSwitcher* switcher = gSwitcher.load()) return switcher->SwitchLanguage(languageName, chooser);
  SetLanguageBundle(languageName);
  return true;
}

}  // namespace kx
