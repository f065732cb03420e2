#pragma once
// The language the agent starts in: the stored choice ("AppleLanguages" of the user's settings,
// the person's in the tray or a page's) when it names a language of ours, otherwise the desktop's.
// Defined beside the tray (AppDelegate.cpp); this header keeps Qt's macros out of its users.
#include <string>

namespace kx {

std::string LaunchLanguageName();
// Makes LaunchLanguageName() the language of the look-ups.
void ApplyLaunchLanguage();

}  // namespace kx
