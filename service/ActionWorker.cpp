#include "service/ActionWorker.h"

#include <libwebsockets.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <exception>

#include "base/ServiceLog.h"
#include "service/RequestIntake.h"

namespace kx {

ActionWorker::Job::~Job() {
  WipeJson(request);
  OPENSSL_cleanse(response.data(), response.capacity());
  if (connection >= 0) close(connection);
}

ActionWorker::ActionWorker(OrbWebSocket& service) : mService(service) {}

ActionWorker::~ActionWorker() { Stop(); }

bool ActionWorker::busy() const {
  std::lock_guard lock(mMutex);
  return mBusy;
}

bool ActionWorker::Start(lws_context* context, std::unique_ptr<Job> job) {
  std::lock_guard lock(mMutex);
  if (mBusy || mStopping) return false;
  mBusy = true;
  mContext = context;
  mPending = std::move(job);
  if (!mThread.joinable()) mThread = std::thread([this] { Run(); });
  mChanged.notify_all();
  return true;
}

std::unique_ptr<ActionWorker::Job> ActionWorker::TakeFinished() {
  std::lock_guard lock(mMutex);
  if (!mFinished) return nullptr;
  mBusy = false;
  return std::move(mFinished);
}

void ActionWorker::ConnectionClosed(const lws* wsi) {
  std::lock_guard lock(mMutex);
  if (mPending && mPending->wsi == wsi) mPending->connectionGone = true;
  if (mRunningOn == wsi) mRunningGone = true;
  if (mFinished && mFinished->wsi == wsi) mFinished->connectionGone = true;
}

void ActionWorker::Stop() {
  {
    std::lock_guard lock(mMutex);
    mStopping = true;
    mChanged.notify_all();
  }
  if (mThread.joinable()) mThread.join();
  std::lock_guard lock(mMutex);
  mContext = nullptr;
  mPending.reset();
  mFinished.reset();
}

void ActionWorker::Run() {
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock lock(mMutex);
      mChanged.wait(lock, [this] { return mPending != nullptr || mStopping; });
      if (!mPending) return;  // stopping, nothing left to run
      job = std::move(mPending);
      mRunningOn = job->wsi;
      mRunningGone = job->connectionGone;
    }
    try {
      job->status = DispatchRequest(mService, job->request, job->referer, job->response, job->origin, job->connection);
    } catch (const std::exception& e) {  // DispatchRequest throws nothing; kept as a last guard
      ServiceLog(LOG_ERR, "Action failed: %s", e.what());
      job->status = 500;
    }
    std::lock_guard lock(mMutex);
    if (mRunningGone) job->connectionGone = true;
    mRunningOn = nullptr;
    mFinished = std::move(job);
    // The service thread's loop writes the answer (or lets the worker go when nobody waits).
    if (mContext != nullptr && !mStopping) lws_cancel_service(mContext);
    if (mStopping) return;
  }
}

}  // namespace kx
