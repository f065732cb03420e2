#include "fuzz/FuzzSupport.h"

#include "actions/ActionTable.h"
#include "actions/TokenSession.h"
#include "base/Settings.h"
#include "service/OrbWebSocket.h"
#include "ui/DialogHosts.h"

namespace kx::fuzz {

OrbWebSocket& SharedService() {
  static HeadlessDialogHost headless;
  static OrbWebSocket* service = [] {
    kx::DeploymentSettings settings;
    settings.modules = {{"eToken", "/nonexistent/kx-fuzz/libeToken.so"},
                        {"TWCA", "/nonexistent/kx-fuzz/libTWCAPKCS11.so"}};
    // Made once for the process, like the agent's own.
    auto* session = new TokenSession(settings);
    auto* actions = new Actions(*session, DefaultActionTable(), &headless);
    return new OrbWebSocket(std::move(settings), *actions);
  }();
  return *service;
}

}  // namespace kx::fuzz
