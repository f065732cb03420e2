// Library loading and login actions: LoadLib, CheckPassword, SetPassword and Close, plus the
// module load without a token read that GetMatchedCN uses.
//
// They open and close the way to the token and keep the login state in the token session, which
// the other token actions read. Everything here runs on the action thread; the replug watcher of
// LoadLib runs on a thread of its own while the action thread waits for the replug dialog, and is
// joined before the action thread reads what it wrote.
//
// PINs are passed to the token as their UTF-8 bytes with the byte count; every copy made here is
// wiped after use, and no PIN is ever logged.
#include "actions/LibraryActions.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "actions/CardWrites.h"
#include "actions/CertificateSupport.h"
#include "actions/Parameters.h"
#include "actions/TokenModels.h"
#include "actions/TokenSession.h"
#include "base/ServiceLog.h"
#include "ui/DialogHost.h"
#include "ui/PinDialogs.h"
#include "ui/ProgressDialogs.h"

namespace kx {
namespace {

constexpr auto kReplugPollInterval = std::chrono::milliseconds(100);

// The token identity LoadLib answers with.
nlohmann::json TokenIdentity(const CK_TOKEN_INFO& info) {
  char firmware[16];
  char hardware[16];
  std::snprintf(firmware, sizeof firmware, "%d.%d", info.firmwareVersion.major, info.firmwareVersion.minor);
  std::snprintf(hardware, sizeof hardware, "%d.%d", info.hardwareVersion.major, info.hardwareVersion.minor);
  // The standard pads the model with blanks; a module that pads it with NUL bytes instead (the TPM
  // module does) is given the blanks a page expects, not control characters.
  std::string model(reinterpret_cast<const char*>(info.model), sizeof info.model);
  std::replace(model.begin(), model.end(), '\0', ' ');
  return {
      {"tokenModel", std::move(model)},
      {"tokenFW", firmware},
      {"tokenHW", hardware},
  };
}

// Loads the module at `path` with a reload, recording it in the log (the path is not secret).
CK_RV LoadModule(OrbPKCS11Utility& token, const std::string& path) {
  return token.load_library(path.c_str(), path.size(), true);
}

}  // namespace

// ---- shared steps -------------------------------------------------------------------------------

ResultCode LoadModelModule(TokenSession& session, std::string_view model, int& status, std::string& message) {
  session.setLibLoaded(false);
  if (model.empty()) {
    status = 400;
    return kOk;
  }
  std::int32_t tokenType = session.token().token_type();
  bool fromSettings = false;
  const std::string path = TokenModulePath(session.settings(), model, &tokenType, &fromSettings);
  if (path.empty()) {
    status = 501;
    return kOk;
  }
  // A module the settings pin is loaded only while its file is the one they name by its SHA-256.
  if (const std::string pinned = fromSettings ? PinnedModuleDigest(session.settings(), model) : std::string();
      !pinned.empty()) {
    const std::string found = FileSha256(path);
    if (found != pinned) {
      message = "[LoadLib] " + std::string(model) + ": module file changed (" + path + " has SHA-256 " +
                (found.empty() ? std::string("that cannot be read") : found) + ", the settings pin " + pinned + ")";
      ServiceLog(LOG_ERR, "%s", message.c_str());
      return kLibraryNotLoaded;
    }
  }
  session.token().set_token_type(tokenType);
  const CK_RV rv = LoadModule(session.token(), path);
  if (rv != CKR_OK) {
    message = session.token().last_error_message();
    return rv;
  }
  session.setLibLoaded(true);
  return kOk;
}

void WatchTokenDuringDialog(TokenSession& session, DialogHost& dialogs, ReplugTokenWindowController& dialog,
                            const std::function<bool(CK_RV answer, const CK_TOKEN_INFO& info)>& seen) {
  OrbPKCS11Utility& token = session.token();
  std::thread watcher([&dialog, &token, &seen] {
    while (dialog.keepUpdateView.load()) {
      if (token.token_type() == OrbPKCS11Utility::kTokenTypeTWCA) {
        // The TWCA module sees a newly inserted token only after a fresh load of itself.
        const std::string path = token.module_path();
        LoadModule(token, path);
      }
      CK_TOKEN_INFO info{};
      if (seen(token.initialize_token(&info), info)) {
        dialog.stopModal();
        return;
      }
      std::this_thread::sleep_for(kReplugPollInterval);
    }
  });
  dialogs.ShowWindowWithController(dialog);
  dialog.keepUpdateView.store(false);  // however the dialog ended, the watcher stops now
  watcher.join();
}

CK_FLAGS TokenFlags(OrbPKCS11Utility& token) {
  CK_TOKEN_INFO info{};
  return token.get_token_info(token.slot_id(), &info) == CKR_OK ? info.flags : 0;
}

PinState PinStateOf(CK_FLAGS flags) {
  if ((flags & CKF_USER_PIN_LOCKED) != 0) return PinState::Locked;
  if ((flags & CKF_USER_PIN_FINAL_TRY) != 0) return PinState::FinalTry;
  if ((flags & CKF_USER_PIN_COUNT_LOW) != 0) return PinState::CountLow;
  return PinState::Usual;
}

namespace {

// What a page reads of a wrong PIN when the token says more about it (the words of the dialog's
// warnings, in English as the page's messages are).
std::string_view PinStateWords(PinState state) {
  switch (state) {
    case PinState::CountLow:
      return "Wrong PIN: few tries left";
    case PinState::FinalTry:
      return "Wrong PIN: the next wrong PIN locks the token";
    case PinState::Locked:
      return "The token is locked";
    case PinState::Usual:
      break;
  }
  return {};
}

}  // namespace

ResultCode LogInToken(TokenSession& session, DialogHost& dialogs, std::string_view pin, const std::string& commonName,
                      std::string& message, const LoginPurpose& purpose) {
  session.setWindowLogin(false);
  session.setLoggedIn(false);
  if (!session.libLoaded()) return kLibraryNotLoaded;
  OrbPKCS11Utility& token = session.token();
  ResultCode code = kOk;
  if (!pin.empty()) {
    // The PIN came with the request: one try, the token's answer as it is.
    code = token.login_token(reinterpret_cast<const unsigned char*>(pin.data()), static_cast<CK_ULONG>(pin.size()));
    if (code == kOk) {
      session.login(Secret(pin));
    } else if (code == kUserAlreadyLoggedIn) {
      code = kOk;
    } else {
      message = token.last_error_message();
      if (code == kPinIncorrect || code == kPinLocked) {
        if (const std::string_view words = PinStateWords(PinStateOf(TokenFlags(token))); !words.empty())
          message += std::string(": ") + std::string(words);
      }
    }
  } else if (const CK_FLAGS flags = TokenFlags(token); (flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0) {
    // The reader's own PIN pad takes the PIN: C_Login without one, beside a notice that says so.
    session.setWindowLogin(true);
    if (PinStateOf(flags) == PinState::Locked) {
      dialogs.AlertTokenLocked();
      code = kPinLocked;
    } else {
      code = RunPinPadLogin(dialogs, [&token]() -> ResultCode { return token.login_token(nullptr, 0); });
      if (code == CKR_FUNCTION_CANCELED) code = kCancelled;  // cancelled on the reader
    }
    if (code == kOk) {
      session.login(Secret());  // no PIN passed through the agent: none is kept
    } else if (code == kUserAlreadyLoggedIn) {
      code = kOk;
    } else if (code != kCancelled && code != kPinLocked) {
      message = token.last_error_message();
    }
  } else {
    // The PIN dialog, again after each empty or wrong PIN, until accepted, cancelled or locked.
    session.setWindowLogin(true);
    Secret accepted;
    code = RunLoginDialog(
        dialogs, commonName,
        [&token](const std::string& typed) {
          return token.login_token(reinterpret_cast<const unsigned char*>(typed.data()),
                                   static_cast<CK_ULONG>(typed.size()));
        },
        // What the token says about its PIN: the flags read above first, then read again after
        // each wrong PIN.
        &accepted,
        [&token, flags, first = true]() mutable {
          const CK_FLAGS now = first ? flags : TokenFlags(token);
          first = false;
          return PinStateOf(now);
        },
        purpose);
    if (code == kOk) {
      session.login(std::move(accepted));
    } else if (code == kUserAlreadyLoggedIn) {
      code = kOk;
    } else if (code != kCancelled && code != kPinLocked) {
      message = token.last_error_message();
    }
  }
  if (code != kOk) {
    // A failed or cancelled login leaves nobody logged in: no PIN is kept for later actions, the
    // token is logged out and no login counts as made through the dialog.
    session.logout();
    session.forgetCachedPin();
    session.setWindowLogin(false);
    token.logout_token();
  }
  return code;
}

// ---- LoadLib ------------------------------------------------------------------------------------

void RemoveOrphanKeyPairs(TokenSession& session) {
  OrbPKCS11Utility& token = session.token();
  for (TokenSession::KeyPairName& pair : session.TakeOrphanKeyPairs()) {
    bool removed = true;
    for (const CK_OBJECT_CLASS keyClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
      std::vector<CK_OBJECT_HANDLE> keys;
      if (token.find_all_objects_by_label(keyClass, reinterpret_cast<const unsigned char*>(pair.label.data()),
                                          static_cast<CK_ULONG>(pair.label.size()), keys) != CKR_OK) {
        removed = false;
        continue;
      }
      for (const CK_OBJECT_HANDLE key : keys) {
        // Only the pair's own keys: its label and its ID (another request's pair may share one).
        const std::optional<std::vector<unsigned char>> id = ReadObjectId(token, key);
        const bool ours = id && *id == pair.id;
        if (!id || (ours && token.delete_object_by_handle(key) != CKR_OK)) removed = false;
      }
    }
    // The private key shows only to a login: without one, the pair waits for the next chance.
    if (!removed || !token.logged_in()) session.RememberOrphanKeyPair(std::move(pair));
  }
}

ActionOutcome action_load_library(TokenSession& session, const ActionRequest& request) {
  ActionOutcome outcome;
  // A new token session: no login, no cached PIN and no session key of any site carries over to it.
  session.ForgetLogins();
  session.ForgetSessionKeys();
  session.setReplugRequested(true);
  std::string model;  // absent or not a text: empty, which is refused
  if (ReadText(request.params, "model", model) != Field::Present) model.clear();
  outcome.audit.model = model;
  outcome.code = LoadModelModule(session, model, outcome.status, outcome.message);
  if (outcome.status != 200 || outcome.code != kOk) return outcome;
  session.setLibLoaded(false);  // until the token answers

  OrbPKCS11Utility& token = session.token();
  CK_TOKEN_INFO info{};
  const CK_RV rv = token.initialize_token(&info);
  if (rv == CKR_OK) {
    outcome.result = TokenIdentity(info);
    session.setLibLoaded(true);
    RemoveOrphanKeyPairs(session);
    RecoverCardWrites(token);
  } else if (rv == kTokenNotPresent) {
    // No token: ask for it and poll for it until it answers, the user cancels or time is up.
    ReplugTokenWindowController dialog;
    dialog.tokenEvent.store(TokenEventWaitInsert);
    CK_RV watched = kTokenNotPresent;  // what the last poll answered
    CK_TOKEN_INFO found{};
    WatchTokenDuringDialog(session, request.dialogs, dialog, [&](CK_RV answer, const CK_TOKEN_INFO& polled) {
      watched = answer;
      if (answer != CKR_OK) return false;
      found = polled;
      dialog.tokenEvent.store(TokenEventBack);
      return true;
    });
    const std::int32_t event = dialog.windowEvent();
    if (event == WindowEventCancel) {
      outcome.code = kCancelled;
    } else if (event == WindowEventTimeout) {
      outcome.code = kReplugTimeout;
    } else if (watched == CKR_OK) {
      session.setReplugRequested(false);
      outcome.result = TokenIdentity(found);
      session.setLibLoaded(true);
      RemoveOrphanKeyPairs(session);
      RecoverCardWrites(token);
    } else {
      // Closed by other means before any token answered: the token is still missing.
      outcome.code = watched;
      outcome.message = token.last_error_message();
    }
  } else {
    outcome.code = rv;
    outcome.message = token.last_error_message();
  }
  return outcome;
}

// ---- CheckPassword --------------------------------------------------------------------------------

ActionOutcome action_login_token(TokenSession& session, const ActionRequest& request) {
  ActionOutcome outcome;
  const nlohmann::json& params = request.params;
  session.setWindowLogin(false);
  session.setLoggedIn(false);
  Secret pin;
  std::string commonName;
  if (!session.libLoaded()) {
    outcome.code = kLibraryNotLoaded;
  } else if ((!params.is_null() && !params.is_object()) || ReadSecret(params, "password", pin) == Field::WrongType) {
    outcome.status = 400;
  } else {
    if (pin.empty() && ReadText(params, "commonName", commonName) != Field::Present) commonName.clear();
    outcome.code = LogInToken(session, request.dialogs, pin.text(), commonName, outcome.message);
  }
  return outcome;
}

// ---- SetPassword ----------------------------------------------------------------------------------

ActionOutcome action_change_pin(TokenSession& session, const ActionRequest& request) {
  ActionOutcome outcome;
  OrbPKCS11Utility& token = session.token();
  if (!session.libLoaded()) {
    outcome.code = kLibraryNotLoaded;
    return outcome;
  }
  // Whatever happens next, the recorded login ends here.
  session.logout();
  if (!request.params.is_null()) {
    // PINs from the request go to the token as they are (no length or repetition rules).
    Secret oldPin;
    Secret newPin;
    if (ReadSecret(request.params, "old_password", oldPin) != Field::Present || oldPin.empty() ||
        ReadSecret(request.params, "new_password", newPin) != Field::Present || newPin.empty()) {
      outcome.status = 400;
    } else {
      outcome.code = token.change_token_pin(oldPin.bytes(), oldPin.size(), newPin.bytes(), newPin.size());
      if (outcome.code != kOk) outcome.message = token.last_error_message();
    }
  } else {
    outcome.code = RunChangePinDialog(request.dialogs, [&token](const std::string& oldPin, const std::string& newPin) {
      return token.change_token_pin(
          reinterpret_cast<const unsigned char*>(oldPin.data()), static_cast<CK_ULONG>(oldPin.size()),
          reinterpret_cast<const unsigned char*>(newPin.data()), static_cast<CK_ULONG>(newPin.size()));
    });
    if (outcome.code != kOk && outcome.code != kCancelled) outcome.message = token.last_error_message();
  }
  // The old PIN is stale now: no site's login or cached PIN may try it again.
  if (outcome.code == kOk && outcome.status == 200) session.ForgetPins();
  return outcome;
}

// ---- Close --------------------------------------------------------------------------------------

ActionOutcome action_close(TokenSession& session, const ActionRequest& /*request*/) {
  ActionOutcome outcome;
  outcome.code = session.token().finalize_token(true);
  if (outcome.code != kOk) outcome.message = session.token().last_error_message();
  // The PIN cache of the sign actions and the login end here, for every site; the session key of
  // the page's site too.
  session.ForgetLogins();
  session.ForgetSessionKey();
  return outcome;
}

}  // namespace kx
