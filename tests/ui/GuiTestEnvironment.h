#pragma once
// Runs the gtest cases of a Qt test binary inside a private HOME, XDG_CONFIG_HOME and
// XDG_RUNTIME_DIR (0700, removed afterwards; the root is in KX_TEST_ROOT), on the offscreen
// platform unless QT_QPA_PLATFORM is set already, with a QApplication alive during the run.
int RunGuiTestsInPrivateHome(int argc, char** argv);
