#pragma once
// Localised texts for Qt widgets.
#include <QString>
#include <string_view>

#include "ui/Localization.h"

namespace kx::qt {

inline QString Text(std::string_view key) { return QString::fromStdString(LocalizedString(key)); }
inline QString ToQString(const std::string& text) { return QString::fromStdString(text); }

}  // namespace kx::qt
