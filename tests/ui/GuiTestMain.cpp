// main() of the Qt tests run on the offscreen platform.
#include "tests/ui/GuiTestEnvironment.h"

int main(int argc, char** argv) { return RunGuiTestsInPrivateHome(argc, argv); }
