#include "actions/TokenSession.h"

#include <openssl/crypto.h>

#include "ui/PinDialogs.h"

namespace kx {

TokenSession::TokenSession(DeploymentSettings settings) : mSettings(std::move(settings)) {}

TokenSession::~TokenSession() {
  WaitForSignTask();
  WipeText(tokenPIN);
  WipeText(cacheTokenPIN);
  WipeSetAside();
  ForgetSessionKeys();
}

namespace {

void WipeKey(std::vector<unsigned char>& key) {
  OPENSSL_cleanse(key.data(), key.size());
  key.clear();
}

}  // namespace

void TokenSession::ForgetSessionKey() {
  WipeKey(SessionKeyData);
  isSessionKeyExist = false;
}

void TokenSession::ForgetSessionKeys() {
  ForgetSessionKey();
  for (auto& [site, key] : mOtherSessionKeys) WipeKey(key);
  mOtherSessionKeys.clear();
  mKeySite.clear();
}

void TokenSession::SessionKeyOf(std::string_view site) {
  // A key set outside any request (by whoever made the session) belongs to the first site.
  if (mKeySite.empty()) mKeySite = site;
  if (mKeySite == site) return;
  if (isSessionKeyExist && !SessionKeyData.empty()) {
    auto& aside = mOtherSessionKeys[mKeySite];
    WipeKey(aside);
    aside = std::move(SessionKeyData);
  }
  WipeKey(SessionKeyData);  // moved from, or a key that was never accepted
  isSessionKeyExist = false;
  if (auto own = mOtherSessionKeys.find(site); own != mOtherSessionKeys.end()) {
    SessionKeyData = std::move(own->second);
    isSessionKeyExist = true;
    mOtherSessionKeys.erase(own);
  }
  mKeySite.assign(site);
}

void TokenSession::ForgetRefusedLogin() {
  WipeText(tokenPIN);
  isLogin = false;
  mLoginToResume.clear();
}

void TokenSession::WipeSetAside() {
  if (mSetAsideLogin) WipeText(mSetAsideLogin->tokenPIN);
  mSetAsideLogin.reset();
  if (mSetAsideCache) WipeText(*mSetAsideCache);
  mSetAsideCache.reset();
}

void TokenSession::BeginRequestOf(std::string_view site, bool resumeLogin) {
  mRequestSite.assign(site);
  SessionKeyOf(site);
  // What was set outside any request (by whoever made the session) belongs to the first site.
  if (mLoginSite.empty()) mLoginSite = mRequestSite;
  if (mCacheSite.empty()) mCacheSite = mRequestSite;
  if (mTokenLoginSite.empty()) mTokenLoginSite = mRequestSite;
  if (mLoginSite != site && HasLoginFields()) {
    mSetAsideLogin = LoginFields{isLogin, isWindowLogin, std::move(tokenPIN)};
    tokenPIN.clear();
    isLogin = false;
    isWindowLogin = false;
  }
  if (mCacheSite != site && !cacheTokenPIN.empty()) {
    mSetAsideCache = std::move(cacheTokenPIN);
    cacheTokenPIN.clear();
  }
  if (mP11.logged_in() && mTokenLoginSite != site) {
    // Another site's login: this request must not act on it.
    if (mTokenLoginSite == mLoginSite && mSetAsideLogin && !mSetAsideLogin->tokenPIN.empty())
      mLoginToResume = mLoginSite;
    mP11.logout_token();
  } else if (resumeLogin && !mP11.logged_in() && !mLoginToResume.empty() && mLoginToResume == site) {
    // Back to the site whose login was set aside: the token holds it again, as before.
    if (isLogin && !tokenPIN.empty() && mP11.library_loaded()) {
      const ResultCode code = mP11.login_token(reinterpret_cast<const unsigned char*>(tokenPIN.data()),
                                               static_cast<CK_ULONG>(tokenPIN.size()));
      if (code != kOk && code != kUserAlreadyLoggedIn) ForgetRefusedLogin();
    }
    mLoginToResume.clear();
  }
  mTokenLoggedInAtBegin = mP11.logged_in();
}

void TokenSession::EndRequest() {
  // A sign task still running after a cancel uses the token (and the wrapper's fields): its
  // request had logged the token in before it started.
  const bool loggedInNow = signTask.joinable() || mP11.logged_in();
  const bool loggedInItself = loggedInNow && !mTokenLoggedInAtBegin;
  if (mSetAsideLogin) {
    if (HasLoginFields() || loggedInItself) {
      // The request logged in itself: the set-aside login is over.
      WipeText(mSetAsideLogin->tokenPIN);
      mLoginToResume.clear();
      mLoginSite = mRequestSite;
    } else {
      isLogin = mSetAsideLogin->isLogin;
      isWindowLogin = mSetAsideLogin->isWindowLogin;
      tokenPIN = std::move(mSetAsideLogin->tokenPIN);
    }
    mSetAsideLogin.reset();
  } else if (HasLoginFields()) {
    mLoginSite = mRequestSite;
  }
  if (mSetAsideCache) {
    if (!cacheTokenPIN.empty() || loggedInItself) {
      WipeText(*mSetAsideCache);
      if (!cacheTokenPIN.empty()) mCacheSite = mRequestSite;
    } else {
      cacheTokenPIN = std::move(*mSetAsideCache);
    }
    mSetAsideCache.reset();
  } else if (!cacheTokenPIN.empty()) {
    mCacheSite = mRequestSite;
  }
  if (loggedInItself) mTokenLoginSite = mRequestSite;
  mRequestSite.clear();
}

void TokenSession::ForgetPins() {
  isLogin = false;
  WipeText(tokenPIN);
  WipeText(cacheTokenPIN);
  if (mSetAsideLogin) {
    mSetAsideLogin->isLogin = false;
    WipeText(mSetAsideLogin->tokenPIN);
    if (!mSetAsideLogin->isWindowLogin) mSetAsideLogin.reset();
  }
  if (mSetAsideCache) WipeText(*mSetAsideCache);
  mSetAsideCache.reset();
  mLoginToResume.clear();
  mP11.logout_token();
}

void TokenSession::ForgetLogins() {
  isLogin = false;
  isWindowLogin = false;
  WipeText(tokenPIN);
  WipeText(cacheTokenPIN);
  WipeSetAside();
  mLoginSite.clear();
  mCacheSite.clear();
  mTokenLoginSite.clear();
  mLoginToResume.clear();
  mP11.logout_token();
}

}  // namespace kx
