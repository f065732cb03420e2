#include "app/StopDeadline.h"

#include <unistd.h>

#include <cstdio>

#include "base/ServiceLog.h"

namespace kx {

StopDeadline::StopDeadline(std::chrono::milliseconds deadline) {
  mThread = std::thread([this, deadline] {
    std::unique_lock lock(mMutex);
    if (mChanged.wait_for(lock, deadline, [this] { return mEnded; })) return;
    ServiceLog(LOG_WARNING,
               "The agent did not end within %lld ms of being asked (a token call has not returned); "
               "it ends now",
               static_cast<long long>(deadline.count()));
    std::fflush(nullptr);
    ::_exit(0);
  });
}

StopDeadline::~StopDeadline() {
  {
    std::lock_guard lock(mMutex);
    mEnded = true;
  }
  mChanged.notify_all();
  mThread.join();
}

}  // namespace kx
