// KestoXHRService: the token agent.
#include <csignal>
#include <cstdio>
#include <pthread.h>

#include "actions/ActionTable.h"
#include "app/Options.h"
#include "kx_version.h"
#include "service/LocalCertificates.h"
#include "service/NssTrustStore.h"
#include "service/ServiceLog.h"
#include "service/ServiceThread.h"

int main(int argc, char** argv) {
  std::string error;
  const auto options = kx::ParseOptions(argc, argv, error);
  if (!options) {
    std::fprintf(stderr, "KestoXHRService: %s\n\n%s", error.c_str(), kx::UsageText().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(kx::UsageText().c_str(), stdout);
    return 0;
  }
  if (options->version) {
    std::printf("%s %s\n", KX_APPLICATION_NAME, KX_VERSION);
    return 0;
  }

  // The service thread and every later thread inherit this mask; main waits for the signal.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  kx::ServiceOptions service;
  if (!kx::LoadDeploymentSettings(options->resources, service.settings, error)) {
    ServiceLog(LOG_ERR, "Settings not used: %s", error.c_str());
  }
  if (!kx::EnsureLocalCertificates(options->resources, service.settings.keyPassphrase, error)) {
    ServiceLog(LOG_ERR, "Certificates in %s cannot be made: %s", options->resources.c_str(), error.c_str());
    return 1;
  }
  kx::NssTrustStore trustStore;  // outlives the service thread
  if (!options->noTrust) service.trust = &trustStore;
  service.files = kx::CertificatePathsIn(options->resources);
  service.ports = options->ports;
  service.actions = kx::DefaultActionTable();

  kx::ServiceThread thread;
  if (thread.Start(std::move(service)) == 0) return 1;

  int received = 0;
  sigwait(&stopSignals, &received);
  thread.Stop();
  return 0;
}
