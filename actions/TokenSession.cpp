#include "actions/TokenSession.h"

namespace kx {

TokenSession::TokenSession(DeploymentSettings settings) : mSettings(std::move(settings)), mSite(&mSites[""]) {}

TokenSession::~TokenSession() { WaitForSignTask(); }

void TokenSession::ForgetSessionKeys() {
  for (auto& entry : mSites) entry.second.sessionKey.wipe();
}

void TokenSession::ForgetRefusedLogin() {
  mSite->loggedIn = false;
  mSite->loginPin.wipe();
  mSite->resumeLogin = false;
}

void TokenSession::BeginRequestOf(std::string_view site, bool resumeLogin) {
  mRequestSite.assign(site);
  if (!mSiteNamed) {
    // What was set outside any request (by whoever made the session) belongs to the first site.
    SiteRecord first = std::move(*mSite);
    mSites.clear();
    mSite = &mSites.try_emplace(mRequestSite).first->second;
    *mSite = std::move(first);
    mSiteNamed = true;
  } else {
    mSite = &mSites.try_emplace(mRequestSite).first->second;
  }
  if (mTokenLoginSite.empty()) mTokenLoginSite = mRequestSite;

  if (mP11.logged_in() && mTokenLoginSite != site) {
    // Another site's login: this request must not act on it. That site logs in again with its
    // own PIN at its next request that works on the token.
    if (auto holder = mSites.find(mTokenLoginSite); holder != mSites.end() && !holder->second.loginPin.empty())
      holder->second.resumeLogin = true;
    mP11.logout_token();
  } else if (resumeLogin && !mP11.logged_in() && mSite->resumeLogin) {
    // Back to the site whose login another site's request had logged out: the token holds it
    // again, as before.
    if (mSite->loggedIn && !mSite->loginPin.empty() && mP11.library_loaded()) {
      const ResultCode code = mP11.login_token(mSite->loginPin.bytes(), static_cast<CK_ULONG>(mSite->loginPin.size()));
      if (code != kOk && code != kUserAlreadyLoggedIn) ForgetRefusedLogin();
    }
    mSite->resumeLogin = false;
  }
  mTokenLoggedInAtBegin = mP11.logged_in();
}

void TokenSession::EndRequest() {
  // A sign task still running after a cancel uses the token (and the wrapper's state): its
  // request had logged the token in before it started.
  const bool loggedInNow = signTaskRunning() || mP11.logged_in();
  const bool loggedInItself = loggedInNow && !mTokenLoggedInAtBegin;
  const bool ownLogin = mSite->HasLogin() || loggedInItself;
  const bool ownCache = !mSite->cachedPin.empty() || loggedInItself;
  for (auto& [site, record] : mSites) {
    if (&record == mSite) continue;
    // The request logged in (or cached a PIN) itself: another site's is over.
    if (ownLogin) record.EndLogin();
    if (ownCache) record.cachedPin.wipe();
  }
  if (loggedInItself) mTokenLoginSite = mRequestSite;
  mRequestSite.clear();
}

void TokenSession::ForgetPins() {
  for (auto& entry : mSites) {
    SiteRecord& record = entry.second;
    record.loggedIn = false;
    record.loginPin.wipe();
    record.cachedPin.wipe();
    record.resumeLogin = false;
  }
  mP11.logout_token();
}

void TokenSession::ForgetLogins() {
  for (auto& entry : mSites) {
    entry.second.EndLogin();
    entry.second.cachedPin.wipe();
  }
  mTokenLoginSite.clear();
  mP11.logout_token();
}

}  // namespace kx
