#pragma once
// What the agent hands the service thread: settings, certificate files, ports, the action table,
// the trust store and the dialog host.
#include "app/Options.h"
#include "service/ServiceThread.h"

class DialogHost;

namespace kx {

// Builds the service options from the command line. `dialogs` becomes the service object's
// dialog host (OrbWebSocket::dialogs).
ServiceOptions PrepareServiceOptions(const AppOptions& options, DialogHost* dialogs);

// True when a display can be used: QT_QPA_PLATFORM names a platform, or DISPLAY or
// WAYLAND_DISPLAY is set.
bool DisplayAvailable();

}  // namespace kx
