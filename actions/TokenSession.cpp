#include "actions/TokenSession.h"

#include <openssl/crypto.h>

namespace kx {

TokenSession::TokenSession(DeploymentSettings settings) : mSettings(std::move(settings)) {}

TokenSession::~TokenSession() {
  WaitForSignTask();
  OPENSSL_cleanse(tokenPIN.data(), tokenPIN.size());
  OPENSSL_cleanse(cacheTokenPIN.data(), cacheTokenPIN.size());
  OPENSSL_cleanse(SessionKeyData.data(), SessionKeyData.size());
}

}  // namespace kx
