#include "app/ServiceSetup.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "actions/ActionTable.h"
#include "base/BoundedFile.h"
#include "base/ServiceLog.h"
#include "service/FirefoxProfiles.h"
#include "service/LocalCertificates.h"
#include "service/NssTrustStore.h"

namespace kx {

std::optional<ServiceOptions> PrepareServiceOptions(const AppOptions& options, DialogHost* dialogs, TrustStore* trust,
                                                    std::string& error,
                                                    std::unique_ptr<FirefoxProfileWatch>* profileWatch) {
  ServiceOptions service;
  std::string settingsError;
  if (!LoadDeploymentSettings(options.resources, service.settings, settingsError)) {
    ServiceLog(LOG_ERR, "Settings file left out, the others apply: %s", settingsError.c_str());
  }
  // The certificates of this installation are made here, before the service starts.
  error.clear();
  if (!EnsureLocalCertificates(options.resources, service.settings.keyPassphrase, error)) {
    error = "certificates in " + options.resources.string() + " cannot be made: " + error;
    return std::nullopt;
  }
  if (!options.noTrust) service.trust = trust;
  service.files = CertificatePathsIn(options.resources);
  if (!options.noTrust && trust != nullptr) {
    // Firefox keeps a certificate database per profile, and Chromium as a snap or a Flatpak one
    // of its own: neither reads the shared one.
    const std::vector<unsigned char> der = ReadWholeFileBytes(service.files.rootDer);
    if (!der.empty()) {
      TrustRootInSandboxedChromiumDatabases(der);
      const std::vector<FirefoxTrustOutcome> firefox = TrustRootInFirefoxProfiles(der);
      if (profileWatch != nullptr) *profileWatch = std::make_unique<FirefoxProfileWatch>(der, firefox);
    }
  }
  service.ports = options.ports;
  service.actions = DefaultActionTable();
  service.dialogs = dialogs;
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
