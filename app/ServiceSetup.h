#pragma once
// What the agent hands the service thread: settings, certificate files, ports, the action table,
// the trust store and the dialog host.
#include <memory>
#include <optional>
#include <string>

#include "app/Options.h"
#include "service/FirefoxProfileWatch.h"
#include "service/ServiceThread.h"

class DialogHost;

namespace kx {

class TrustStore;

// Builds the service options from the command line: settings, the endpoint's certificate files,
// ports, actions. `dialogs` becomes the actions' dialog host;
// `trust` (may be null) the store the root is added to unless --no-trust was given; with a store,
// the root is also added and trusted here in the user's Firefox profiles and the sandboxed
// Chromium databases, and, when `profileWatch` is given, a watch is started there that trusts it
// in Firefox profiles made later (keep it for the life of the agent). `dialogs` and `trust` must
// outlive the service thread. nullopt with `error` set when the service cannot be set up.
std::optional<ServiceOptions> PrepareServiceOptions(const AppOptions& options, DialogHost* dialogs, TrustStore* trust,
                                                    std::string& error,
                                                    std::unique_ptr<FirefoxProfileWatch>* profileWatch = nullptr);

// True when a display can be used: QT_QPA_PLATFORM names a platform, or DISPLAY or
// WAYLAND_DISPLAY is set.
bool DisplayAvailable();

}  // namespace kx
