#include "fuzz/FuzzSupport.h"

#include "actions/ActionTable.h"
#include "service/OrbWebSocket.h"
#include "base/Settings.h"
#include "ui/DialogHosts.h"

namespace kx::fuzz {

OrbWebSocket& SharedService() {
  static HeadlessDialogHost headless;
  static OrbWebSocket* service = [] {
    kx::DeploymentSettings settings;
    settings.modules = {{"eToken", "/nonexistent/kx-fuzz/libeToken.so"},
                        {"TWCA", "/nonexistent/kx-fuzz/libTWCAPKCS11.so"}};
    auto* made = new OrbWebSocket(std::move(settings), DefaultActionTable());
    made->dialogs = &headless;
    return made;
  }();
  return *service;
}

}  // namespace kx::fuzz
