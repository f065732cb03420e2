#include "app/DiagnoseFonts.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <memory>

#include "base/Free.h"

namespace kx::diagnose {
namespace {

using PatternPtr = std::unique_ptr<FcPattern, Free<FcPatternDestroy>>;
using LangSetPtr = std::unique_ptr<FcLangSet, Free<FcLangSetDestroy>>;
using ObjectSetPtr = std::unique_ptr<FcObjectSet, Free<FcObjectSetDestroy>>;
using FontSetPtr = std::unique_ptr<FcFontSet, Free<FcFontSetDestroy>>;
using ConfigPtr = std::unique_ptr<FcConfig, Free<FcConfigDestroy>>;

const FcChar8* FcText(const std::string& text) { return reinterpret_cast<const FcChar8*>(text.c_str()); }

}  // namespace

std::string_view FontLanguageOf(std::string_view languageName) {
  if (languageName == "zh-Hant") return "zh-tw";
  if (languageName == "zh-Hans") return "zh-cn";
  return {};
}

std::vector<std::string> FontsCovering(std::string_view fontLanguage) {
  std::vector<std::string> families;
  // A configuration of our own (the process's default one is left alone), read as fontconfig
  // reads it for any program: FONTCONFIG_FILE, FONTCONFIG_PATH, the system's fonts.conf.
  const ConfigPtr config(FcInitLoadConfigAndFonts());
  if (!config) return families;
  const PatternPtr pattern(FcPatternCreate());
  const LangSetPtr languages(FcLangSetCreate());
  const ObjectSetPtr objects(FcObjectSetBuild(FC_FAMILY, static_cast<char*>(nullptr)));
  if (!pattern || !languages || !objects) return families;
  const std::string language(fontLanguage);
  if (!FcLangSetAdd(languages.get(), FcText(language)) || !FcPatternAddLangSet(pattern.get(), FC_LANG, languages.get()))
    return families;
  const FontSetPtr fonts(FcFontList(config.get(), pattern.get(), objects.get()));
  if (!fonts) return families;
  for (int i = 0; i < fonts->nfont; ++i) {
    FcChar8* family = nullptr;  // owned by the pattern
    if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) != FcResultMatch || family == nullptr) continue;
    std::string name(reinterpret_cast<const char*>(family));
    if (std::find(families.begin(), families.end(), name) == families.end()) families.push_back(std::move(name));
  }
  std::sort(families.begin(), families.end());
  return families;
}

void CheckFonts(const std::string& languageName, std::vector<Check>& checks) {
  const std::string_view fontLanguage = FontLanguageOf(languageName);
  Check check{"font for " + languageName, Status::Ok, {}, {{"language", languageName}}};
  if (fontLanguage.empty()) {
    check.status = Status::Info;
    check.detail = "the agent speaks " + languageName + "; no extra font is needed";
    checks.push_back(std::move(check));
    return;
  }
  const std::vector<std::string> families = FontsCovering(fontLanguage);
  check.facts["fontconfig_language"] = std::string(fontLanguage);
  check.facts["families"] = families;
  if (families.empty()) {
    check.status = Status::Warn;
    check.detail = "no installed font covers Chinese (fontconfig :lang=" + std::string(fontLanguage) +
                   "): every text of the dialogs and the tray menu draws as boxes; install fonts-noto-cjk or "
                   "fonts-wqy-microhei";
  } else {
    check.detail = std::to_string(families.size()) + (families.size() == 1 ? " font covers" : " fonts cover") +
                   " Chinese (fontconfig :lang=" + std::string(fontLanguage) + "), e.g. " + families.front();
  }
  checks.push_back(std::move(check));
}

}  // namespace kx::diagnose
