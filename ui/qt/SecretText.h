#pragma once
// Moving PINs between a password field and the controllers without leaving copies of our own in
// freed memory. Qt keeps the text of a QLineEdit in buffers of its own (the field's text, which
// grows as the user types, and the per-character undo history); those are out of our reach. What
// these helpers create (UTF-8 and UTF-16 copies) is wiped before it is freed, and the field's final
// buffer is wiped when the field lets go of it.
#include <QString>
#include <string_view>

#include "base/Secret.h"

class QLineEdit;

namespace kx::qt {

// Replaces `target` (wiped first) with the UTF-8 form of `text`; the intermediate copy is wiped.
void AssignSecret(kx::Secret& target, const QString& text);

// Overwrites the characters of `text` when this is the only reference to them, then empties it.
// A text shared with others (a field still showing it) is only let go of.
void WipeQString(QString& text);

// Empties a password field and wipes the buffer that held its text, unless something else still
// shares that buffer.
void WipeLineEdit(QLineEdit& field);

// Puts `text` (UTF-8) into a password field; our UTF-16 copy of it is wiped.
void SetSecretText(QLineEdit& field, std::string_view text);

}  // namespace kx::qt
