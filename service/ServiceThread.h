#pragma once
// The service thread: creates the endpoint, trusts the root, binds the first free port and runs
// the server's service step every 50 ms until stopped. Once a day while it serves, it renews the
// certificate set when it ends within the renewal limit and serves the new certificate to the
// connections made afterwards (those open go on), trusting the new root as the start-up did.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "actions/Action.h"
#include "base/Settings.h"

class DialogHost;

namespace kx {

class SiteRefusals;
class TokenSession;
class TrustStore;

inline constexpr int kServicePorts[] = {35441, 35442, 35443, 35444, 35445};
// How often the serving thread checks its certificate set, by the wall clock.
inline constexpr std::chrono::hours kCertificateCheckInterval{24};

struct ServiceOptions {
  DeploymentSettings settings;
  CertificatePaths files;
  std::vector<int> ports{std::begin(kServicePorts), std::end(kServicePorts)};
  std::span<const ActionEntry> actions;  // the action table
  // The token session the actions work on, owned by whoever starts the service; null: the thread
  // makes one of its own from `settings`, which ends with the thread.
  TokenSession* session = nullptr;
  DialogHost* dialogs = nullptr;     // where the actions' dialogs are shown; null: they end at once
  SiteRefusals* refusals = nullptr;  // the sites the person refused (the tray's); null: the actions' own
  TrustStore* trust = nullptr;       // null: the trust step is skipped
};

class ServiceThread {
 public:
  ServiceThread() = default;
  ~ServiceThread();  // stops the thread
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;

  // Starts the thread and waits until it serves or has failed to bind. Returns the bound port,
  // or 0 when no port could be bound (the thread has then ended; nothing spins).
  int Start(ServiceOptions options);
  // Ends the service loop and joins the thread; the service object is destroyed on its thread.
  // Safe whatever the thread is doing, also when it has already ended by itself.
  void Stop();
  // Waits up to `timeout` for the thread to end by itself (it never does while it serves);
  // true when it has ended. Does not join.
  bool WaitForEnd(std::chrono::milliseconds timeout);

  int port() const { return mPort.load(); }

 private:
  void Run(ServiceOptions options);
  void Serve(ServiceOptions& options);

  std::thread mThread;
  std::atomic<bool> mStop{false};
  std::atomic<int> mPort{0};
  std::mutex mMutex;  // guards the fields below
  std::condition_variable mChanged;
  // The server context while the loop runs. Stop wakes the loop through it, under mMutex; the
  // thread clears it under mMutex before destroying it, so a wake never reaches a freed context.
  void* mContext = nullptr;
  bool mReady = false;  // the thread serves, or has failed to start
  bool mEnded = false;  // the thread's body has returned
};

}  // namespace kx
