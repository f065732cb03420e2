// Library loading and login actions: LoadLib, CheckPassword, SetPassword and Close, plus the
// module load without a token read that GetMatchedCN uses.
//
// They open and close the way to the token and keep the login state in the service object, which
// the other token actions read. Everything here runs on the service thread; the replug watcher of
// LoadLib runs on a thread of its own while the service thread waits for the replug dialog, and is
// joined before the service thread reads what it wrote.
//
// PINs are passed to the token as their UTF-8 bytes with the byte count; every copy made here is
// wiped after use, and no PIN is ever logged.
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "actions/Parameters.h"
#include "actions/TokenModels.h"
#include "service/Envelope.h"
#include "service/OrbWebSocket.h"
#include "base/ServiceLog.h"
#include "ui/DialogHost.h"
#include "ui/DialogHosts.h"
#include "ui/PinDialogs.h"
#include "ui/ProgressDialogs.h"

namespace {

using kx::Field;
using kx::ReadText;
using kx::ResultCode;
using kx::SecretText;

constexpr auto kReplugPollInterval = std::chrono::milliseconds(100);

// The token identity LoadLib answers with.
nlohmann::json TokenIdentity(const CK_TOKEN_INFO& info) {
  char firmware[16];
  char hardware[16];
  std::snprintf(firmware, sizeof firmware, "%d.%d", info.firmwareVersion.major, info.firmwareVersion.minor);
  std::snprintf(hardware, sizeof hardware, "%d.%d", info.hardwareVersion.major, info.hardwareVersion.minor);
  return {
      {"tokenModel", std::string(reinterpret_cast<const char*>(info.model), sizeof info.model)},
      {"tokenFW", firmware},
      {"tokenHW", hardware},
  };
}

// The host that shows this service's dialogs; without one, dialogs end at once unconfirmed.
DialogHost& HostOf(DialogHost* host) {
  static kx::HeadlessDialogHost headless;
  return host != nullptr ? *host : headless;
}

// Loads the module at `path` with a reload, recording it in the log (the path is not secret).
CK_RV LoadModule(OrbPKCS11Utility& token, const std::string& path) {
  return token.load_library(path.c_str(), path.size(), true);
}

}  // namespace

// ---- LoadLib ------------------------------------------------------------------------------------

namespace {

// Reads "model", chooses the module and loads it. Answers 0 when loaded; sets HttpStatus 400/501
// for a missing or unknown model (error_code stays 0 then), or the loader's code.
ResultCode LoadModelModule(OrbWebSocket& service, const nlohmann::json& params, std::string& message,
                                  bool& refused) {
  refused = false;
  std::string model;
  if (ReadText(params, "model", model) != Field::Present || model.empty()) {
    service.HttpStatus = 400;
    refused = true;
    return kx::kOk;
  }
  std::int32_t tokenType = service.mP11.mTokenType;
  const std::string path = kx::TokenModulePath(service.settings(), model, &tokenType);
  if (path.empty()) {
    service.HttpStatus = 501;
    refused = true;
    return kx::kOk;
  }
  service.mP11.mTokenType = tokenType;
  const CK_RV rv = LoadModule(service.mP11, path);
  if (rv != CKR_OK) message = service.mP11.mLastErrorMsg;
  return rv;
}

}  // namespace

kx::ResultCode OrbWebSocket::action_load_library(const std::string& action, const Json& params,
                                                 std::string& response) {
  error_code = 0;
  Json envelope = {{"action", action}};
  std::string message;
  isLibLoaded = false;
  repluginToken = true;

  bool refused = false;
  error_code = LoadModelModule(*this, params, message, refused);
  if (!refused && error_code == kx::kOk) {
    CK_TOKEN_INFO info{};
    const CK_RV rv = mP11.initialize_token(&info);
    if (rv == CKR_OK) {
      envelope["result"] = TokenIdentity(info);
      isLibLoaded = true;
    } else if (rv == kx::kTokenNotPresent) {
      // No token: ask for it and poll for it until it answers, the user cancels or time is up.
      ReplugTokenWindowController dialog;
      dialog.tokenEvent.store(TokenEventWaitInsert);
      CK_RV watched = kx::kTokenNotPresent;  // what the last poll answered
      CK_TOKEN_INFO found{};
      std::thread watcher([this, &dialog, &watched, &found] {
        while (dialog.keepUpdateView.load()) {
          if (mP11.mTokenType == OrbPKCS11Utility::kTokenTypeTWCA) {
            // The TWCA module only sees a newly inserted token after a fresh load.
            LoadModule(mP11, kx::TokenModulePath(settings(), "TWCA", nullptr));
          }
          CK_TOKEN_INFO polled{};
          watched = mP11.initialize_token(&polled);
          if (watched == CKR_OK) {
            found = polled;
            break;
          }
          std::this_thread::sleep_for(kReplugPollInterval);
        }
        if (watched == CKR_OK) {
          dialog.tokenEvent.store(TokenEventBack);
          dialog.stopModal();
        }
      });
      HostOf(dialogs).ShowWindowWithController(dialog);
      dialog.keepUpdateView.store(false);  // however the dialog ended, the watcher stops now
      watcher.join();

      const std::int32_t outcome = dialog.windowEvent();
      if (outcome == WindowEventCancel) {
        error_code = kx::kCancelled;
      } else if (outcome == WindowEventTimeout) {
        error_code = kx::kReplugTimeout;
      } else if (watched == CKR_OK) {
        repluginToken = false;
        envelope["result"] = TokenIdentity(found);
        isLibLoaded = true;
      } else {
        // Closed by other means before any token answered: the token is still missing.
        error_code = watched;
        message = mP11.mLastErrorMsg;
      }
    } else {
      error_code = rv;
      message = mP11.mLastErrorMsg;
    }
  }
  FillResponseEnvelope(response, envelope, error_code, message);
  return error_code;
}

kx::ResultCode OrbWebSocket::action_load_library_ex(const std::string& action, const Json& params,
                                                    std::string& response) {
  error_code = 0;
  Json envelope = {{"action", action}};
  std::string message;
  isLibLoaded = false;
  bool refused = false;
  error_code = LoadModelModule(*this, params, message, refused);
  if (!refused && error_code == kx::kOk) isLibLoaded = true;
  FillResponseEnvelope(response, envelope, error_code, message);
  return error_code;
}

// ---- CheckPassword --------------------------------------------------------------------------------

kx::ResultCode OrbWebSocket::action_login_token(const std::string& action, const Json& params,
                                                std::string& response) {
  error_code = 0;
  Json envelope = {{"action", action}};
  std::string message;
  isWindowLogin = false;
  isLogin = false;

  SecretText pin;
  std::string commonName;
  if (!isLibLoaded) {
    error_code = kx::kLibraryNotLoaded;
  } else if (!params.is_null() && !params.is_object()) {
    HttpStatus = 400;
  } else if (kx::ReadSecret(params, "password", pin) == Field::WrongType) {
    HttpStatus = 400;
  } else if (!pin.empty()) {
    // The PIN came with the request: one try, the token's answer as it is.
    error_code = mP11.login_token(pin.bytes(), pin.size());
    if (error_code == kx::kOk) {
      kx::WipeText(tokenPIN);
      tokenPIN = pin.text();
      isLogin = true;
    } else if (error_code == kx::kUserAlreadyLoggedIn) {
      error_code = kx::kOk;
    } else {
      message = mP11.mLastErrorMsg;
    }
  } else {
    // The PIN dialog, again after each empty or wrong PIN, until accepted, cancelled or locked.
    isWindowLogin = true;
    if (ReadText(params, "commonName", commonName) != Field::Present) commonName.clear();
    SecretText accepted;
    error_code = kx::RunLoginDialog(
        HostOf(dialogs), commonName,
        [this](const std::string& typed) {
          return mP11.login_token(reinterpret_cast<const unsigned char*>(typed.data()),
                                  static_cast<CK_ULONG>(typed.size()));
        },
        &accepted.text());
    if (error_code == kx::kOk) {
      kx::WipeText(tokenPIN);
      tokenPIN = accepted.text();
      isLogin = true;
    } else if (error_code == kx::kUserAlreadyLoggedIn) {
      error_code = kx::kOk;
    } else if (error_code != kx::kCancelled && error_code != kx::kPinLocked) {
      message = mP11.mLastErrorMsg;
    }
  }
  if (error_code != kx::kOk && isLibLoaded) {
    // A failed or cancelled login leaves nobody logged in: no PIN is kept for later actions, the
    // token is logged out and no login counts as made through the dialog.
    kx::WipeText(tokenPIN);
    kx::WipeText(cacheTokenPIN);
    isWindowLogin = false;
    mP11.logout_token();
  }
  FillResponseEnvelope(response, envelope, error_code, message);
  return error_code;
}

// ---- SetPassword ----------------------------------------------------------------------------------

kx::ResultCode OrbWebSocket::action_change_pin(const std::string& action, const Json& params,
                                               std::string& response) {
  error_code = 0;
  Json envelope = {{"action", action}};
  std::string message;

  if (!isLibLoaded) {
    error_code = kx::kLibraryNotLoaded;
  } else {
    // Whatever happens next, the recorded login ends here.
    isLogin = false;
    kx::WipeText(tokenPIN);
    if (!params.is_null()) {
      // PINs from the request go to the token as they are (no length or repetition rules).
      SecretText oldPin;
      SecretText newPin;
      if (kx::ReadSecret(params, "old_password", oldPin) != Field::Present || oldPin.empty() ||
          kx::ReadSecret(params, "new_password", newPin) != Field::Present || newPin.empty()) {
        HttpStatus = 400;
      } else {
        error_code = mP11.change_token_pin(oldPin.bytes(), oldPin.size(), newPin.bytes(), newPin.size());
        if (error_code != kx::kOk) message = mP11.mLastErrorMsg;
      }
    } else {
      error_code = kx::RunChangePinDialog(HostOf(dialogs), [this](const std::string& oldPin, const std::string& newPin) {
        return mP11.change_token_pin(reinterpret_cast<const unsigned char*>(oldPin.data()),
                                     static_cast<CK_ULONG>(oldPin.size()),
                                     reinterpret_cast<const unsigned char*>(newPin.data()),
                                     static_cast<CK_ULONG>(newPin.size()));
      });
      if (error_code != kx::kOk && error_code != kx::kCancelled) message = mP11.mLastErrorMsg;
    }
  }
  FillResponseEnvelope(response, envelope, error_code, message);
  return error_code;
}

// ---- Close --------------------------------------------------------------------------------------

kx::ResultCode OrbWebSocket::action_close(const std::string& action, std::string& response) {
  error_code = 0;
  Json envelope = {{"action", action}};
  std::string message;
  error_code = mP11.finalize_token(true);
  if (error_code != kx::kOk) message = mP11.mLastErrorMsg;
  // The PIN cache of the sign actions ends here; the login fields are left as they are.
  kx::WipeText(cacheTokenPIN);
  FillResponseEnvelope(response, envelope, error_code, message);
  return error_code;
}
