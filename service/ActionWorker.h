#pragma once
// The thread that runs the requests' actions, one at a time, beside the service thread, which
// goes on reading connections and answering them meanwhile: a request that comes while an action
// runs (a PIN dialog open, a slow token) is answered at once (503, "busy"), and a token call that
// never returns holds this thread only.
//
// The service thread hands a parsed request over (Start), the worker dispatches it
// (DispatchRequest) and wakes the service thread's loop (lws_cancel_service), which takes the
// finished request (TakeFinished) and writes its answer on the request's connection, unless that
// connection has closed meanwhile (ConnectionClosed). Every call but the worker's own runs on the
// service thread.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

struct lws;
struct lws_context;
class OrbWebSocket;

namespace kx {

class ActionWorker {
 public:
  // One request handed over, and what the worker made of it.
  struct Job {
    lws* wsi = nullptr;      // the request's connection (only the service thread uses it)
    nlohmann::json request;  // parsed (ParseRequestBody); wiped when the job goes
    std::string referer;
    std::string origin;
    int connection = -1;   // a duplicate of the connection's socket, closed when the job goes
    std::string response;  // the envelope
    int status = 0;        // what HandleRequestBody answered
    bool connectionGone = false;
    Job() = default;  // NOLINT(bugprone-exception-escape): a null JSON value and empty texts throw nothing
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job();
  };

  explicit ActionWorker(OrbWebSocket& service);
  ~ActionWorker();  // Stop()
  ActionWorker(const ActionWorker&) = delete;
  ActionWorker& operator=(const ActionWorker&) = delete;

  // Whether a request is with the worker (running, or finished and not taken yet).
  bool busy() const;
  // Hands the request over, to be answered through `context`'s loop; false (nothing taken) when
  // the worker is busy.
  bool Start(lws_context* context, std::unique_ptr<Job> job);
  // The finished request, if any; the worker is free again once it is taken.
  std::unique_ptr<Job> TakeFinished();
  // The connection `wsi` has closed: the request handed over on it, if any, gets no answer.
  void ConnectionClosed(const lws* wsi);
  // Waits for the running request to end and ends the thread; no loop is woken afterwards.
  void Stop();

 private:
  void Run();

  OrbWebSocket& mService;
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::unique_ptr<Job> mPending;    // handed over, not started
  std::unique_ptr<Job> mFinished;   // done, not taken
  const lws* mRunningOn = nullptr;  // the connection of the request running
  bool mRunningGone = false;        // that connection closed meanwhile
  bool mBusy = false;
  bool mStopping = false;
  lws_context* mContext = nullptr;  // the loop to wake
  std::thread mThread;
};

}  // namespace kx
