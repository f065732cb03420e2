#include "ui/PinDialogs.h"

#include <memory>
#include <mutex>
#include <thread>

namespace {

std::mutex gCommonNameMutex;
std::string& CommonNameSlot() {
  static std::string slot;
  return slot;
}

}  // namespace

void CLoginTokenWindowController::setCommonName(const std::string& commonName) {
  std::lock_guard lock(gCommonNameMutex);
  CommonNameSlot() = commonName;
}

std::string CLoginTokenWindowController::commonName() {
  std::lock_guard lock(gCommonNameMutex);
  return CommonNameSlot();
}

void CLoginTokenWindowController::windowDidLoad() {
  LoginTokenWindowController::windowDidLoad();
  txtCommonName = commonName();
}

namespace kx {

std::size_t PinLength(std::string_view pin) {
  std::size_t units = 0;
  for (const char c : pin) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    units += byte >= 0xF0 ? 2 : 1;        // four-byte sequences are surrogate pairs in UTF-16
  }
  return units;
}

std::optional<PinEntryProblem> CheckChangePinEntries(std::string_view oldPin, std::string_view newPin,
                                                     std::string_view repeatedPin) {
  if (oldPin.empty()) return PinEntryProblem{Alert::EnterPinEmpty, 0};
  if (newPin.empty()) return PinEntryProblem{Alert::EnterPinEmpty, 1};
  if (repeatedPin.empty()) return PinEntryProblem{Alert::EnterPinEmpty, 2};
  const std::size_t length = PinLength(newPin);
  if (length < 8 || length > 16) return PinEntryProblem{Alert::PasswordLengthInvalid, 1};
  if (oldPin == newPin) return PinEntryProblem{Alert::PasswordSame, 1};
  if (newPin != repeatedPin) return PinEntryProblem{Alert::PasswordNotMatch, 2};
  return std::nullopt;
}

void PinPadWindowController::windowDidLoad() {
  TokenWindowController::windowDidLoad();
  startTicking(kTickInterval, [this] { padTick(); });
}

void PinPadWindowController::loginReturned() {
  compareAndSetWindowEvent(WindowEventNone, WindowEventOK);
  loginRunning.store(false);
}

void PinPadWindowController::padTick() {
  if (loginRunning.load()) return;
  stopTicking();
  close();
}

ResultCode RunPinPadLogin(DialogHost& host, const std::function<ResultCode()>& login) {
  PinPadWindowController notice;
  ResultCode code = kCancelled;
  std::thread reader([&] {
    try {
      code = login();
    } catch (...) {
      code = 0x5;  // CKR_GENERAL_ERROR: the login could not be made
    }
    notice.loginReturned();
  });
  host.ShowWindowWithController(notice);
  reader.join();  // the login ends on the reader, whatever became of the notice
  return code;
}

std::string_view PinWarningKey(PinState state) {
  switch (state) {
    case PinState::CountLow:
      return "ERROR_MSG_PIN_COUNT_LOW";
    case PinState::FinalTry:
      return "ERROR_MSG_PIN_FINAL_TRY";
    case PinState::Locked:
      return "ERROR_MSG_PIN_LOCKED";
    case PinState::Usual:
      break;
  }
  return {};
}

ResultCode RunLoginDialog(DialogHost& host, const std::string& commonName, const LoginFunction& login, Secret* pinOut,
                          const PinStateFunction& pinState, const LoginPurpose& purpose) {
  const auto stateNow = [&pinState] { return pinState ? pinState() : PinState::Usual; };
  std::unique_ptr<LoginTokenWindowController> dialog;
  if (!commonName.empty()) {
    CLoginTokenWindowController::setCommonName(commonName);
    dialog = std::make_unique<CLoginTokenWindowController>();
  } else {
    dialog = std::make_unique<LoginTokenWindowController>();
  }
  dialog->purposeKey = purpose.key;
  dialog->purposeArguments = purpose.arguments;
  PinState state = stateNow();
  for (;;) {
    if (state == PinState::Locked) {
      // No PIN is asked of a locked token.
      host.AlertTokenLocked();
      return kPinLocked;
    }
    dialog->warningKey = std::string(PinWarningKey(state));
    if (host.ShowWindowWithController(*dialog) != WindowEventOK) return kCancelled;
    if (dialog->txtPassword.empty()) {
      host.AlertEnterPinEmpty();
      continue;
    }
    const ResultCode code = login(dialog->txtPassword.text());
    if (code == kPinIncorrect || code == kPinInvalid) {
      state = stateNow();
      if (state == PinState::CountLow) {
        host.ShowAlert(Alert::PinCountLow);
      } else if (state == PinState::FinalTry) {
        host.ShowAlert(Alert::PinFinalTry);
      } else if (state != PinState::Locked) {
        host.AlertPasswordIncorrect();
      }
      continue;
    }
    if (code == kPinLocked) host.AlertTokenLocked();
    if (code == kOk && pinOut != nullptr) *pinOut = dialog->txtPassword.Copy();
    return code;
  }
}

ResultCode RunChangePinDialog(DialogHost& host, const ChangePinFunction& change) {
  ChangeTokenPINWindowController dialog;
  for (;;) {
    if (host.ShowWindowWithController(dialog) != WindowEventOK) return kCancelled;
    if (const auto problem =
            CheckChangePinEntries(dialog.txtOldPIN.view(), dialog.txtNewPIN1.view(), dialog.txtNewPIN2.view())) {
      dialog.FocusIndex = problem->focusIndex;
      host.ShowAlert(problem->alert);
      continue;
    }
    const ResultCode code = change(dialog.txtOldPIN.text(), dialog.txtNewPIN1.text());
    if (code == kPinIncorrect || code == kPinInvalid) {
      dialog.FocusIndex = 0;
      host.AlertPasswordIncorrect();
      continue;
    }
    if (code == kPinLocked) host.AlertTokenLocked();
    return code;
  }
}

}  // namespace kx
