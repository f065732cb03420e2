#pragma once
// The agent's pictures, drawn here: the tray icon and the remove/insert pictures of the replug
// dialog.
#include <QIcon>
#include <QPixmap>

namespace kx::qt {

// "StatusBarButtonImage": a USB token with a key mark.
QIcon StatusBarButtonImage();
// A token leaving (insert = false) or entering (insert = true) a USB port, with an arrow.
QPixmap ReplugPicture(bool insert, int size = 128);

}  // namespace kx::qt
