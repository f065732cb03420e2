#include "service/ServiceThread.h"

#include <libwebsockets.h>

#include "service/OrbWebSocket.h"
#include "service/ServiceLog.h"

namespace kx {

ServiceThread::~ServiceThread() { Stop(); }

int ServiceThread::Start(ServiceOptions options) {
  Stop();
  mStop = false;
  mPort = 0;
  {
    std::lock_guard lock(mMutex);
    mReady = false;
  }
  mThread = std::thread([this, opts = std::move(options)]() mutable { Run(std::move(opts)); });
  std::unique_lock lock(mMutex);
  mStarted.wait(lock, [this] { return mReady; });
  return mPort.load();
}

void ServiceThread::Stop() {
  if (!mThread.joinable()) return;
  mStop = true;
  if (auto* context = static_cast<lws_context*>(mContext.load())) lws_cancel_service(context);
  mThread.join();
}

void ServiceThread::Run(ServiceOptions options) {
  auto signalReady = [this] {
    std::lock_guard lock(mMutex);
    mReady = true;
    mStarted.notify_all();
  };
  try {
    OrbWebSocket service(std::move(options.settings), options.actions);
    if (options.configure) options.configure(service);
    int port = 0;
    lws_context* context = service.CreateWebSocketContext(options.trust, options.files, options.ports, &port);
    if (context == nullptr) {
      signalReady();
      return;  // nothing to serve: the thread ends instead of spinning on an absent context
    }
    mContext = context;
    mPort = port;
    signalReady();
    while (!mStop.load()) lws_service(context, 50);
    mContext = nullptr;
    lws_context_destroy(context);
  } catch (const std::exception& e) {
    ServiceLog(LOG_ERR, "Service thread failed: %s", e.what());
    signalReady();
  }
}

}  // namespace kx
