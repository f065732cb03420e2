#pragma once
// The base of every dialog controller. A controller holds what its dialog shows and what the user
// typed, and the dialog's own logic; the toolkit view binds to it while the window is shown
// (kx::WindowBinding). Action code creates a controller on the action thread, hands it to a
// DialogHost, which runs the window modally on the GUI thread, and reads the outcome afterwards.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

// Outcome codes held in windowEvent.
enum WindowEvent : std::int32_t {
  WindowEventNone = 0,     // set at creation
  WindowEventCancel = 2,   // the cancel button (or the replug dialog's any-key cancel)
  WindowEventOK = 3,       // confirmed, or the sign task finished
  WindowEventTimeout = 4,  // the replug countdown ran out
};

namespace kx {

// How a message inside a dialog is presented.
enum class NoticeStyle {
  SheetWarning,           // attached to the dialog window; the dialog's session goes on meanwhile
  AppModalInformational,  // application-modal, informational
};

// A repeating timer of a shown window (WindowBinding::StartTimer). Destroying the handle stops
// the timer: no tick runs afterwards. GUI thread only; it may be destroyed from inside its own tick.
class WindowTimer {
 public:
  virtual ~WindowTimer() = default;
};

// What a toolkit window offers its controller while it is shown. Post may be called from any
// thread; every other member only on the GUI thread.
class WindowBinding {
 public:
  virtual ~WindowBinding() = default;
  // Runs `update` on the GUI thread, in order with user events; dropped when the window is gone.
  virtual void Post(std::function<void()> update) = 0;
  // Runs `tick` on the GUI thread every `interval`, in order with user events, the first time one
  // interval from now, until the handle is destroyed or the window is gone.
  virtual std::unique_ptr<WindowTimer> StartTimer(std::chrono::milliseconds interval, std::function<void()> tick) = 0;
  // Closes the window, which ends its modal session.
  virtual void Close() = 0;
  // Re-reads the controller's visible state into the controls.
  virtual void Refresh() = 0;
  // A message with the text of `key` and one button titled with the text of "IDS_OK_STRING";
  // `onDismiss` (may be empty) runs on the GUI thread when the user dismisses it.
  virtual void ShowNotice(NoticeStyle style, const std::string& key, std::function<void()> onDismiss) = 0;
};

}  // namespace kx

class TokenWindowController {
 public:
  explicit TokenWindowController(std::string windowNibName);
  virtual ~TokenWindowController();
  TokenWindowController(const TokenWindowController&) = delete;
  TokenWindowController& operator=(const TokenWindowController&) = delete;

  // The window description this controller was created with ("LoginTokenWindow", ...).
  const std::string& windowNibName() const { return mWindowNibName; }

  // Outcome of the dialog; any thread.
  std::int32_t windowEvent() const { return mWindowEvent.load(); }
  void setWindowEvent(std::int32_t value) { mWindowEvent.store(value); }
  // Sets `value` only when the outcome is still `expected`; true when it did.
  bool compareAndSetWindowEvent(std::int32_t expected, std::int32_t value) {
    return mWindowEvent.compare_exchange_strong(expected, value);
  }

  // Called by the dialog host at the start of every showing, before the window is handed to the
  // GUI thread. The outcome starts afresh (WindowEventNone): only what happens in this showing
  // counts, so a dialog shown again after an alert and then closed by any means but its confirm
  // (the window's close control, the application ending) is not taken as confirmed again. A
  // dialog whose outcome is set by background work that may end before the showing overrides it.
  virtual void beginShowing() { setWindowEvent(WindowEventNone); }

  // The origin of the page this dialog acts for as a person reads it ("www.bank.example",
  // "http://intranet.example:80"), shown on a line of its own above the dialog's question, with
  // "not secure" beside a plain http page; empty when no page asked (the tray's own dialogs). Set
  // on the action thread before the dialog is handed to its host, read by the window while shown.
  const std::string& requestingHost() const { return mRequestingHost; }
  bool requestingPageNotSecure() const { return mRequestingPageNotSecure; }
  void setRequestingHost(std::string host, bool notSecure = false) {
    mRequestingHost = std::move(host);
    mRequestingPageNotSecure = notSecure;
  }

  // Set by the dialog host before a showing: the person has cancelled three dialogs of this page's
  // site within a minute, so the window offers "Refuse this site until the agent restarts" beside
  // Cancel. Choosing it (GUI thread) ends the dialog as cancelled and refuses the site.
  bool offersRefuseSite() const { return mOffersRefuseSite; }
  void setOffersRefuseSite(bool offered) {
    mOffersRefuseSite = offered;
    mRefuseSiteChosen.store(false);
  }
  void chooseRefuseSite() { mRefuseSiteChosen.store(true); }
  bool refuseSiteChosen() const { return mRefuseSiteChosen.load(); }

  // ---- GUI thread ---------------------------------------------------------------------------
  // Runs windowDidLoad the first time the window is needed; later showings keep their state.
  void loadWindowIfNeeded();
  virtual void windowDidLoad() {}
  virtual void windowWillClose() {}
  virtual void windowDidBecomeMain() {}
  virtual void windowDidResignMain() {}
  // Confirm button: outcome 3, then close. Cancel button: outcome 2, then close.
  virtual void onClickedOK();
  virtual void onClickedCancel();

  // ---- Any thread ---------------------------------------------------------------------------
  // Ends the modal session: the shown window is closed on the GUI thread. Asked before the window
  // is shown, the next showing ends as soon as it has loaded.
  void stopModal();

  // ---- Used by dialog hosts -----------------------------------------------------------------
  // The window that shows this controller from now on (GUI thread), or none. Detaching ends the
  // controller's timer (startTicking) with the showing.
  void attachWindow(kx::WindowBinding* window);
  void detachWindow();

 protected:
  // GUI thread: close the window / re-read the visible state / show a message.
  void close();
  void refreshWindow();
  void showNotice(kx::NoticeStyle style, const std::string& key, std::function<void()> onDismiss = {});
  // Any thread: run `update` on the GUI thread while the window is shown; dropped otherwise.
  void postToWindow(std::function<void()> update);
  // GUI thread, while a window is attached: runs `tick` on the GUI thread as soon as the window's
  // events run, then every `interval`, until stopTicking() or until the window is detached (the
  // end of its showing), whichever comes first. One timer per controller: a second call replaces
  // the first. Without a window nothing runs.
  void startTicking(std::chrono::milliseconds interval, std::function<void()> tick);
  // GUI thread: no tick runs from now on (also when called from inside a tick).
  void stopTicking();

 private:
  const std::string mWindowNibName;
  std::string mRequestingHost;
  bool mRequestingPageNotSecure = false;
  bool mOffersRefuseSite = false;
  std::atomic<bool> mRefuseSiteChosen{false};
  std::atomic<std::int32_t> mWindowEvent{WindowEventNone};
  bool mWindowLoaded = false;
  std::mutex mWindowMutex;  // guards mWindow and mCloseRequested
  kx::WindowBinding* mWindow = nullptr;
  bool mCloseRequested = false;
  // The timer of startTicking and the number of its starts (a first tick posted by an earlier
  // start, or before stopTicking, does not run); only touched on the GUI thread.
  std::unique_ptr<kx::WindowTimer> mTimer;
  std::uint64_t mTickingStarts = 0;
};
