#pragma once
// The token session: the token wrapper and what the actions remember between requests (the
// module loaded, the login, the PINs, the session key, the sign task still finishing). One object
// for the life of the process, made by whoever starts the service and handed to every handler.
//
// Threads: every handler runs on the service thread, one request at a time, so the fields need no
// locks. Work an action starts beside a dialog (the sign task, the replug watcher, the keypad's
// login callback) uses the session only while that action waits for it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/Settings.h"
#include "token/OrbPKCS11Utility.h"

namespace kx {

class Clock;

class TokenSession {
 public:
  explicit TokenSession(DeploymentSettings settings = {});
  ~TokenSession();  // joins a sign task still running, wipes the PINs and the session key
  TokenSession(const TokenSession&) = delete;
  TokenSession& operator=(const TokenSession&) = delete;

  const DeploymentSettings& settings() const { return mSettings; }

  OrbPKCS11Utility mP11;  // the token wrapper

  bool isLibLoaded = false;                   // a module was loaded and initialised by LoadLib
  bool isLogin = false;                       // the token session is logged in with a PIN
  bool isWindowLogin = false;                 // the PIN of the current login came from our own dialog
  bool repluginToken = false;                 // LoadLib asks for a remove-and-insert before the next Sign
  bool isSessionKeyExist = false;             // ExchangeKey set up a session key for the request's site
  std::string tokenPIN;                       // PIN of the current login (wiped when replaced or cleared)
  std::string cacheTokenPIN;                  // PIN kept between requests when the page asks for it
  std::vector<unsigned char> SessionKeyData;  // the request's site's session key, set up by ExchangeKey

  // ---- whose login and PIN cache ----------------------------------------------------------------
  // The login fields (isLogin, isWindowLogin, tokenPIN), the PIN cache and the token's own login
  // belong to the site of the page that made them ("https://bank.example"). A request of another
  // site finds them empty and the token logged out, as if nobody had logged in; they come back
  // for their own site after that request, unless it logged in itself (then they are its own).
  // Sites are those of kx::SiteOf; one site for every page changes nothing.
  //
  // The session key (isSessionKeyExist, SessionKeyData) belongs to a site too: each site has its
  // own, and a request finds the one its site set up, or none.

  // Before a handler runs (service thread): the session as `site` may see it. `resumeLogin`: the
  // action works on the token as logged in, so a login of this site that another site's request
  // had logged out is made again (once: a stored PIN the token refuses is wiped, never tried
  // again). Actions that need no login resume none.
  void BeginRequestOf(std::string_view site, bool resumeLogin = true);
  // After the handler: what the request made becomes its site's; what it set aside comes back.
  void EndRequest();
  // Close, LoadLib: no login and no cached PIN for any site, the token logged out.
  void ForgetLogins();
  // A change of PIN: no stored PIN of any site (of its login or its cache) is tried again and the
  // token is logged out; whether a site's login came through the PIN dialog stays, so that its
  // next action may ask the person again.
  void ForgetPins();
  // Close: no session key for the request's site. LoadLib: none for any site.
  void ForgetSessionKey();
  void ForgetSessionKeys();
  // The login made with a stored PIN (tokenPIN) was refused by the token: the PIN is wiped and the
  // login ends, so that it is never tried again.
  void ForgetRefusedLogin();

  // Key pairs a failed createPKCS10 made but could not remove (the token went away), by their
  // label and CKA_ID: removed at the next LoadLib and login that reach the token.
  struct KeyPairName {
    std::string label;
    std::vector<unsigned char> id;
  };
  void RememberOrphanKeyPair(KeyPairName pair) { mOrphanKeyPairs.push_back(std::move(pair)); }
  std::vector<KeyPairName> TakeOrphanKeyPairs() { return std::exchange(mOrphanKeyPairs, {}); }

  // The clock of the sign actions' dialogs (replug countdown, progress refresh); the system clock
  // when null. Tests run the 90-second countdown with their own.
  std::shared_ptr<Clock> dialogClock;

  // The sign task running beside its progress dialog. After the user cancels, the handler answers
  // at once while the task may still be inside the token call of its current text: every later
  // use of the token waits for it first, so the wrapper is never used by two threads at once.
  // Declared after mP11 so that it is joined before the wrapper goes.
  std::jthread signTask;
  void WaitForSignTask() {
    if (signTask.joinable()) signTask.join();
  }

 private:
  // The login fields of a site set aside during another site's request.
  struct LoginFields {
    bool isLogin = false;
    bool isWindowLogin = false;
    std::string tokenPIN;
  };
  bool HasLoginFields() const { return isLogin || isWindowLogin || !tokenPIN.empty(); }
  void WipeSetAside();
  void SessionKeyOf(std::string_view site);

  DeploymentSettings mSettings;
  std::string mRequestSite;                   // the site of the request being handled (empty between requests)
  std::string mLoginSite;                     // whose isLogin, isWindowLogin and tokenPIN these are
  std::string mCacheSite;                     // whose PIN cacheTokenPIN is
  std::string mTokenLoginSite;                // whose login the token holds
  std::optional<LoginFields> mSetAsideLogin;  // the owner's, during another site's request
  std::optional<std::string> mSetAsideCache;  // the owner's cached PIN, likewise
  bool mTokenLoggedInAtBegin = false;
  // The token was logged out for another site while its login was that of the login fields' site:
  // the next request of that site logs in again with its PIN.
  std::string mLoginToResume;
  std::string mKeySite;  // whose isSessionKeyExist and SessionKeyData these are
  std::map<std::string, std::vector<unsigned char>, std::less<>> mOtherSessionKeys;  // other sites' keys
  std::vector<KeyPairName> mOrphanKeyPairs;
};

}  // namespace kx
