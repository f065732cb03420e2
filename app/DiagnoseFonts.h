#pragma once
// The check of --diagnose that a font covers the agent's language: without a Chinese font every
// text of the dialogs and the tray menu draws as boxes.
#include <string>
#include <string_view>
#include <vector>

#include "app/DiagnoseReport.h"

namespace kx::diagnose {

// The fontconfig language a language of ours needs covered: "zh-tw" for zh-Hant, "zh-cn" for
// zh-Hans; empty for English (the fonts every desktop has cover it).
std::string_view FontLanguageOf(std::string_view languageName);

// The family names of the installed fonts that cover the fontconfig language `fontLanguage`, as
// fontconfig lists them (FONTCONFIG_FILE and the like are honoured), each once.
std::vector<std::string> FontsCovering(std::string_view fontLanguage);

// Adds the check for `languageName` (the language the agent starts in): OK naming a font that
// covers it, WARN when none does, INFO for English.
void CheckFonts(const std::string& languageName, std::vector<Check>& checks);

}  // namespace kx::diagnose
