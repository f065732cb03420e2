#include "app/ServiceSetup.h"

#include <cstdlib>

#include "actions/ActionTable.h"
#include "service/OrbWebSocket.h"
#include "service/ServiceLog.h"

namespace kx {

ServiceOptions PrepareServiceOptions(const AppOptions& options, DialogHost* dialogs) {
  ServiceOptions service;
  std::string error;
  if (!LoadDeploymentSettings(options.resources, service.settings, error)) {
    ServiceLog(LOG_ERR, "Settings not used: %s", error.c_str());
  }
  // Certificates of this installation and the user's trust store: set up here, before the
  // service starts (service.files, service.trust).
  service.files = CertificatePathsIn(options.resources);
  service.ports = options.ports;
  service.actions = DefaultActionTable();
  service.configure = [dialogs](OrbWebSocket& socket) { socket.dialogs = dialogs; };
  return service;
}

bool DisplayAvailable() {
  for (const char* variable : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace kx
