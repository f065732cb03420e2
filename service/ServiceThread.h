#pragma once
// The service thread: creates the service object, trusts the root, binds the first free port and
// runs the server's service step every 50 ms until stopped.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "service/ActionTable.h"
#include "service/Settings.h"

class OrbWebSocket;

namespace kx {

class TrustStore;

inline constexpr int kServicePorts[] = {35441, 35442, 35443, 35444, 35445};

struct ServiceOptions {
  DeploymentSettings settings;
  CertificatePaths files;
  std::vector<int> ports{std::begin(kServicePorts), std::end(kServicePorts)};
  std::span<const ActionEntry> actions;
  TrustStore* trust = nullptr;  // null: the trust step is skipped
  // Called on the service thread with the new service object before any port is bound
  // (e.g. to attach the dialog host).
  std::function<void(OrbWebSocket&)> configure;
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
  void Stop();

  int port() const { return mPort.load(); }

 private:
  void Run(ServiceOptions options);

  std::thread mThread;
  std::atomic<bool> mStop{false};
  std::atomic<int> mPort{0};
  std::atomic<void*> mContext{nullptr};
  std::mutex mMutex;
  std::condition_variable mStarted;
  bool mReady = false;
};

}  // namespace kx
