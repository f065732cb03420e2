#include "service/ServiceThread.h"

#include <libwebsockets.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "actions/TokenSession.h"
#include "base/BoundedFile.h"
#include "base/ServiceLog.h"
#include "service/FirefoxProfiles.h"
#include "service/LocalCertificates.h"
#include "service/NssTrustStore.h"
#include "service/OrbWebSocket.h"
#include "service/TrustStore.h"

namespace kx {
namespace {

// Open files the endpoint asks for: room for thousands of waiting connections while a dialog holds
// the service thread, and still for the agent's own files. The server library sizes its tables by
// the limit in force when the context is made (a few bytes per descriptor).
constexpr rlim_t kWantedOpenFiles = 65536;

// A desktop session usually starts programs with a soft limit of 1,024 open files, which about a
// thousand waiting connections use up: the library's accepts then fail (and are retried at every
// step) and every other open of the agent fails too. The soft limit is raised towards the hard one.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kWantedOpenFiles : std::min(kWantedOpenFiles, limit.rlim_max);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = wanted;
  if (setrlimit(RLIMIT_NOFILE, &limit) == 0) {
    ServiceLog(LOG_INFO, "Open file limit raised from %llu to %llu", static_cast<unsigned long long>(before),
               static_cast<unsigned long long>(wanted));
  }
}

// Renews the certificate set of `options` when it ends within the renewal limit (as the start-up
// does) and serves the new one from the next connection on; trusts the new root where the start-up
// trusted the first one. Service thread only.
void RenewCertificatesWhileServing(OrbWebSocket& service, const ServiceOptions& options) {
  const std::string reason = CertificateSetRenewalReason(options.files);
  if (reason.empty()) return;
  ServiceLog(LOG_INFO, "Certificates checked while serving: %s", reason.c_str());
  std::string error;
  if (!EnsureLocalCertificates(options.files.serverCer.parent_path(), service.settings().keyPassphrase, error)) {
    ServiceLog(LOG_ERR, "The certificate set cannot be renewed: %s", error.c_str());
    return;
  }
  if (!service.ReloadServerCertificate(options.files)) return;
  if (options.trust == nullptr) return;
  const std::vector<unsigned char> der = ReadWholeFileBytes(options.files.rootDer);
  if (der.empty()) {
    ServiceLog(LOG_ERR, "Root certificate %s cannot be read; the trust store is left alone.",
               options.files.rootDer.c_str());
    return;
  }
  InstallAndTrustRoot(*options.trust, der);
  TrustRootInSandboxedChromiumDatabases(der);
  TrustRootInFirefoxProfiles(der);
}

}  // namespace

ServiceThread::~ServiceThread() { Stop(); }

int ServiceThread::Start(ServiceOptions options) {
  Stop();
  mStop = false;
  mPort = 0;
  {
    std::lock_guard lock(mMutex);
    mReady = false;
    mEnded = false;
    mContext = nullptr;
  }
  mThread = std::thread([this, opts = std::move(options)]() mutable { Run(std::move(opts)); });
  std::unique_lock lock(mMutex);
  mChanged.wait(lock, [this] { return mReady; });
  return mPort.load();
}

void ServiceThread::Stop() {
  if (!mThread.joinable()) return;
  {
    // The library's service step may wait far longer than the time-out it is given: the flag
    // alone is not enough, the loop is woken. Under the lock the context cannot be destroyed
    // meanwhile; once the thread has cleared it, nothing is woken (the thread is leaving).
    std::lock_guard lock(mMutex);
    mStop = true;
    if (mContext != nullptr) lws_cancel_service(static_cast<lws_context*>(mContext));
  }
  mThread.join();
}

bool ServiceThread::WaitForEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mMutex);
  return mChanged.wait_for(lock, timeout, [this] { return mEnded; });
}

void ServiceThread::Run(ServiceOptions options) {
  try {
    Serve(options);
  } catch (const std::exception& e) {
    ServiceLog(LOG_ERR, "Service thread failed: %s", e.what());
  }
  // Also releases Start when the thread ends before it could serve.
  std::lock_guard lock(mMutex);
  mReady = true;
  mEnded = true;
  mChanged.notify_all();
}

void ServiceThread::Serve(ServiceOptions& options) {
  std::optional<TokenSession> ownSession;
  TokenSession& session = options.session != nullptr ? *options.session : ownSession.emplace(options.settings);
  Actions actions(session, options.actions, options.dialogs);
  actions.SetRefusals(options.refusals);
  OrbWebSocket service(std::move(options.settings), actions);
  RaiseOpenFileLimit();
  int port = 0;
  lws_context* context = service.CreateWebSocketContext(options.trust, options.files, options.ports, &port);
  if (context == nullptr) return;  // nothing to serve: the thread ends instead of spinning
  mPort = port;
  {
    std::lock_guard lock(mMutex);
    mContext = context;
    mReady = true;
    mChanged.notify_all();
  }
  // Each wake of Stop (lws_cancel_service) ends the current step, so the flag is seen at once.
  // Once a day by the wall clock (and whenever it went back), the certificate set is checked.
  auto lastCheck = std::chrono::system_clock::now();
  while (!mStop.load()) {
    lws_service(context, 50);
    if (const auto now = std::chrono::system_clock::now();
        now >= lastCheck + kCertificateCheckInterval || now < lastCheck) {
      lastCheck = now;
      RenewCertificatesWhileServing(service, options);
    }
  }
  // The action running ends first (the library's context must outlive it: it wakes the loop).
  service.worker().Stop();
  {
    std::lock_guard lock(mMutex);
    mContext = nullptr;
  }
  lws_context_destroy(context);
}

}  // namespace kx
