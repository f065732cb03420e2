// KestoXHRService: the token agent. A tray application when a display is available, otherwise
// (or with --headless) the service alone, with every dialog answered as closed.
#include <pthread.h>

#include <QApplication>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <thread>

#include "actions/TokenSession.h"
#include "app/AppDelegate.h"
#include "app/Diagnose.h"
#include "app/Forget.h"
#include "app/ModuleProbe.h"
#include "app/Options.h"
#include "app/ServiceSetup.h"
#include "app/SingleInstance.h"
#include "app/StopDeadline.h"
#include "base/CoreDumps.h"
#include "base/ServiceLog.h"
#include "base/Settings.h"
#include "kx_version.h"
#include "service/NssTrustStore.h"
#include "ui/DialogHosts.h"
#include "ui/LanguageSwitcher.h"
#include "ui/Localization.h"
#include "ui/qt/UserSettings.h"

namespace {

sigset_t StopSignals() {
  sigset_t stopSet;
  sigemptyset(&stopSet);
  sigaddset(&stopSet, SIGINT);
  sigaddset(&stopSet, SIGTERM);
  return stopSet;
}

int RunHeadless(const kx::AppOptions& options, kx::TrustStore* trust) {
  // Made once a stop signal came; it outlives everything below, whose end it bounds.
  std::optional<kx::StopDeadline> deadline;
  kx::HeadlessDialogHost dialogs;
  kx::StoredLanguageSwitcher language(nullptr);
  kx::SetLanguageSwitcher(&language);
  std::string error;
  std::unique_ptr<kx::FirefoxProfileWatch> profileWatch;
  auto service = kx::PrepareServiceOptions(options, &dialogs, trust, error, &profileWatch);
  if (!service) {
    ServiceLog(LOG_ERR, "The service cannot start: %s", error.c_str());
    return 1;
  }
  kx::TokenSession session(service->settings);
  service->session = &session;
  kx::ServiceThread thread;
  if (thread.Start(std::move(*service)) == 0) return 1;
  ServiceLog(LOG_INFO, "Serving on 127.0.0.1:%d without a display", thread.port());
  sigset_t stopSet = StopSignals();
  int received = 0;
  sigwait(&stopSet, &received);
  deadline.emplace();
  thread.Stop();
  kx::SetLanguageSwitcher(nullptr);
  return 0;
}

int RunTrayApplication(int argc, char** argv, const kx::AppOptions& options, kx::TrustStore* trust) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(KX_APPLICATION_NAME);
  QApplication::setApplicationVersion(KX_VERSION);
  QApplication::setQuitOnLastWindowClosed(false);

  // SIGINT / SIGTERM end the event loop like Exit in the menu.
  std::thread signalWaiter([] {
    sigset_t stopSet = StopSignals();
    int received = 0;
    sigwait(&stopSet, &received);
    QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
  });

  int status = 1;
  // Made when the event loop has ended (Exit, a stop signal); it bounds the end of the service
  // thread and of the token session.
  std::optional<kx::StopDeadline> deadline;
  {
    kx::AppDelegate delegate(options, trust);
    if (delegate.applicationDidFinishLaunching()) status = QApplication::exec();
    deadline.emplace();
    delegate.applicationWillTerminate();
  }
  pthread_kill(signalWaiter.native_handle(), SIGTERM);
  signalWaiter.join();
  return status;
}

}  // namespace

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
    std::printf("%s %s\nLicensed under the Apache License, Version 2.0.\n", KX_APPLICATION_NAME, KX_VERSION);
    return 0;
  }
  if (!options->probeModule.empty()) return kx::RunModuleProbe(options->probeModule);
  if (options->diagnose) return kx::RunDiagnosis(*options, std::cout);
  if (!options->policiesDir.empty()) return kx::RunWriteBrowserPolicies(*options, std::cout);
  if (options->forget) return kx::RunForget(*options, std::cout);

  // Before anything of the running agent holds a secret: a crash writes no core file with PINs or
  // keys in it, and no other process of the user may read the agent's memory.
  if (!kx::KeepProcessOutOfCoreDumps()) {
    ServiceLog(LOG_WARNING, "The agent could not keep itself out of core dumps: %s", std::strerror(errno));
  }

  // The texts of an installed copy: <prefix>/share/KestoXHRService/translations.
  kx::SetStringTablesDir(kx::SharedDataDir() / "translations");

  // The service thread and every later thread inherit this mask; the signals are taken by sigwait.
  sigset_t stopSet = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);

  kx::SingleInstanceLock instance;
  if (instance.Acquire() == kx::SingleInstanceLock::Result::HeldElsewhere) {
    ServiceLog(LOG_INFO, "Another copy of the agent is running; this one ends");
    return 0;
  }

  kx::ApplyLaunchLanguage();
  // The user's trust store for the root certificate (outlives the service thread).
  kx::NssTrustStore trustStore;
  kx::TrustStore* trust = &trustStore;
  if (options->headless || !kx::DisplayAvailable()) return RunHeadless(*options, trust);
  return RunTrayApplication(argc, argv, *options, trust);
}
