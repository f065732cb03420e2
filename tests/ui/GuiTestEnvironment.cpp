// The test environment of the Qt test binaries.
#include "tests/ui/GuiTestEnvironment.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <string>

// Sets up the directories and environment before QApplication is constructed, since Qt reads them
// from then on, and returns the gtest status, or 1 if no directory can be made.
int RunGuiTestsInPrivateHome(int argc, char** argv) {
  char pattern[] = "/tmp/kx-gui-test-XXXXXX";
  // mkdtemp fills in the X's in place, so root points into pattern.
  const char* root = mkdtemp(pattern);
  if (root == nullptr) return 1;
  const std::filesystem::path base(root);
  for (const char* sub : {"home", "config", "runtime"}) {
    std::filesystem::create_directories(base / sub);
    std::filesystem::permissions(base / sub, std::filesystem::perms::owner_all);
  }
  setenv("HOME", (base / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (base / "runtime").c_str(), 1);
  setenv("KX_TEST_ROOT", root, 1);
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  int status = 1;
  {
    // The inner scope destroys the application before its directories are removed.
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    testing::InitGoogleTest(&argc, argv);
    status = RUN_ALL_TESTS();
  }
  // With an error code, a failed removal neither throws nor changes the test status.
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);
  return status;
}
