#pragma once
// The token session: the token wrapper and what the actions remember between requests (the
// module loaded, each site's record of its login, PINs and session key, the sign task still
// finishing). One object for the life of the process, made by whoever starts the service and
// handed to every handler.
//
// Threads: every handler runs on the endpoint's action thread, one request at a
// time (GetAPIVersion on the service thread while no action runs), so the session needs
// no locks. Work an action starts beside a dialog (the sign task, the replug watcher, the keypad's
// login callback) uses the session only while that action waits for it.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/Secret.h"
#include "base/Settings.h"
#include "token/OrbPKCS11Utility.h"

namespace kx {

class TokenSession {
 public:
  explicit TokenSession(DeploymentSettings settings = {});
  ~TokenSession();  // joins a sign task still running; the records wipe their secrets
  TokenSession(const TokenSession&) = delete;
  TokenSession& operator=(const TokenSession&) = delete;

  const DeploymentSettings& settings() const { return mSettings; }

  // The token wrapper.
  OrbPKCS11Utility& token() { return mP11; }
  const OrbPKCS11Utility& token() const { return mP11; }

  // A module was loaded and initialised by LoadLib.
  bool libLoaded() const { return mLibLoaded; }
  void setLibLoaded(bool loaded) { mLibLoaded = loaded; }
  // LoadLib asks for a remove-and-insert before the next Sign.
  bool replugRequested() const { return mReplugRequested; }
  void setReplugRequested(bool requested) { mReplugRequested = requested; }

  // ---- what belongs to the request's site ------------------------------------------------------
  // Each site ("https://bank.example") has one record: its login (whether it is logged in, whether
  // that PIN came from our own dialog, the PIN), its cached PIN and its session key. A request
  // reads and changes its own site's record only; between requests these read the record of the
  // last request's site. What is set outside any request (by whoever made the session) belongs to
  // the first site.

  // The site is logged in with a PIN (the token accepted loginPin()).
  bool loggedIn() const { return mSite->loggedIn; }
  // The PIN of the site's current login came from our own dialog.
  bool windowLogin() const { return mSite->windowLogin; }
  void setWindowLogin(bool fromDialog) { mSite->windowLogin = fromDialog; }
  const Secret& loginPin() const { return mSite->loginPin; }
  // The token accepted `pin` for the site: it is logged in with it.
  void login(Secret pin) {
    mSite->loginPin = std::move(pin);
    mSite->loggedIn = true;
  }
  // Whether the site counts as logged in, its PIN kept as it is (a login the token already held
  // when asked, a login about to be made).
  void setLoggedIn(bool loggedIn) { mSite->loggedIn = loggedIn; }
  // The site's PIN is wiped; whether it counts as logged in stays.
  void forgetLoginPin() { mSite->loginPin.wipe(); }
  // The site's login ends: not logged in, its PIN wiped (whether it came from the dialog stays).
  void logout() {
    mSite->loggedIn = false;
    mSite->loginPin.wipe();
  }

  // The PIN kept between requests when the page asks for it (empty when none).
  const Secret& cachedPin() const { return mSite->cachedPin; }
  void cachePin(Secret pin) { mSite->cachedPin = std::move(pin); }
  void forgetCachedPin() { mSite->cachedPin.wipe(); }

  // The session key ExchangeKey set up (empty when none).
  bool hasSessionKey() const { return !mSite->sessionKey.empty(); }
  const Secret& sessionKey() const { return mSite->sessionKey; }
  void setSessionKey(Secret key) { mSite->sessionKey = std::move(key); }

  // ---- whose record ------------------------------------------------------------------------------
  // One site's login and one site's cached PIN at a time: during another site's request they stay
  // in their own site's record, and that request finds the token logged out, as if nobody had
  // logged in. They are the owner's again after it, unless that request logged in (or cached a
  // PIN) itself: then they are over. A site's session key stays its own whatever other sites do.
  // Sites are those of kx::SiteOf; one site for every page changes nothing.

  // Before a handler runs (action thread): the session as `site` may see it. `resumeLogin`: the
  // action works on the token as logged in, so a login of this site that another site's request
  // had logged out is made again (once: a stored PIN the token refuses is wiped, never tried
  // again). Actions that need no login resume none.
  void BeginRequestOf(std::string_view site, bool resumeLogin = true);
  // After the handler: what the request made is its site's; what it made ends other sites'.
  void EndRequest();
  // Close, LoadLib: no login and no cached PIN for any site, the token logged out.
  void ForgetLogins();
  // A change of PIN: no stored PIN of any site (of its login or its cache) is tried again and the
  // token is logged out; whether a site's login came through the PIN dialog stays, so that its
  // next action may ask the person again.
  void ForgetPins();
  // Close: no session key for the request's site. LoadLib: none for any site.
  void ForgetSessionKey() { mSite->sessionKey.wipe(); }
  void ForgetSessionKeys();
  // The login made with a stored PIN (loginPin()) was refused by the token: the PIN is wiped and
  // the login ends, so that it is never tried again.
  void ForgetRefusedLogin();

  // Key pairs a failed createPKCS10 made but could not remove (the token went away), by their
  // label and CKA_ID: removed at the next LoadLib and login that reach the token.
  struct KeyPairName {
    std::string label;
    std::vector<unsigned char> id;
  };
  void RememberOrphanKeyPair(KeyPairName pair) { mOrphanKeyPairs.push_back(std::move(pair)); }
  std::vector<KeyPairName> TakeOrphanKeyPairs() { return std::exchange(mOrphanKeyPairs, {}); }

  // The sign task running beside its progress dialog. After the user cancels, the handler answers
  // at once while the task may still be inside the token call of its current text: every later
  // use of the token waits for it first, so the wrapper is never used by two threads at once.
  void StartSignTask(std::function<void()> task) { mSignTask = std::jthread(std::move(task)); }
  bool signTaskRunning() const { return mSignTask.joinable(); }
  void WaitForSignTask() {
    if (mSignTask.joinable()) mSignTask.join();
  }

 private:
  // What belongs to one site.
  struct SiteRecord {
    bool loggedIn = false;
    bool windowLogin = false;
    Secret loginPin;
    Secret cachedPin;
    Secret sessionKey;
    // The token was logged out for another site's request while it held this site's login: the
    // next request of this site that works on the token logs in again with loginPin (once).
    bool resumeLogin = false;
    bool HasLogin() const { return loggedIn || windowLogin || !loginPin.empty(); }
    void EndLogin() {
      loggedIn = false;
      windowLogin = false;
      loginPin.wipe();
      resumeLogin = false;
    }
  };

  OrbPKCS11Utility mP11;
  DeploymentSettings mSettings;
  bool mLibLoaded = false;
  bool mReplugRequested = false;
  std::map<std::string, SiteRecord, std::less<>> mSites;  // by site; "" until the first request
  SiteRecord* mSite = nullptr;                            // the request's site's (or the last one's)
  bool mSiteNamed = false;                                // mSite is a site's, not the first ""
  std::string mRequestSite;                               // empty between requests
  std::string mTokenLoginSite;                            // whose login the token holds
  bool mTokenLoggedInAtBegin = false;
  std::vector<KeyPairName> mOrphanKeyPairs;
  // Declared after mP11 so that it is joined before the wrapper goes.
  std::jthread mSignTask;
};

}  // namespace kx
