#include "ui/KeypadDialogs.h"

#include "ui/Localization.h"
#include "ui/PinDialogs.h"

namespace kx {

bool CaptchaMatches(std::string_view captcha, std::string_view typed) {
  if (captcha.size() != typed.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < captcha.size(); ++i) {
    if (lower(captcha[i]) != lower(typed[i])) return false;
  }
  return true;
}

std::string SpokenCaptcha(std::string_view captcha) {
  std::string spaced;
  for (const char symbol : captcha) {
    if (!spaced.empty()) spaced += ' ';
    spaced += symbol;
  }
  return FormatLocalized(LocalizedString("GRD_CAPTCHA_SPOKEN"), {spaced});
}

void KeypadWindowController::windowDidLoad() {
  TokenWindowController::windowDidLoad();
  refreshGrNumber();
  refreshBtnNumber();
}

void KeypadWindowController::refreshGrNumber() {
  std::string text;
  for (std::size_t i = 0; i < kCaptchaLength; ++i) {
    text += kCaptchaAlphabet[mRandom->Next32() % kCaptchaAlphabet.size()];
  }
  captcha = std::move(text);
}

void KeypadWindowController::refreshBtnNumber() {
  const std::uint32_t r1 = mRandom->Next32();
  const std::uint32_t r2 = mRandom->Next32();
  const std::size_t s = r1 % kPadKeys;
  for (std::size_t k = 0; k < kPadKeys; ++k) {
    // Position k shows (k - s) mod 10: the digits in order from position s, wrapping at 9.
    btnNumArray[k] = PadKey{std::to_string((k + kPadKeys - s) % kPadKeys), kDigitKeyTag};
  }
  const std::size_t c = r2 % kPadKeys;
  btnNumArray[c] = PadKey{LocalizedString("IDS_BTN_CONFIRM"), kConfirmKeyTag};
}

void KeypadWindowController::btnRefreshGrClicked() {
  tfPin.clear();
  refreshGrNumber();
  refreshWindow();
}

void KeypadWindowController::btnNumClicked(std::size_t position) {
  if (position >= kPadKeys) return;
  if (btnNumArray[position].tag != kConfirmKeyTag) {
    showNotice(NoticeStyle::SheetWarning, "IDS_ERROR_WRONG_CLICK");
    return;
  }
  if (!CaptchaMatches(captcha, tfPin)) {
    showNotice(NoticeStyle::SheetWarning, "IDS_ERROR_BMNUM", [this] {
      tfPin.clear();
      refreshGrNumber();
      refreshBtnNumber();
      refreshWindow();
    });
    return;
  }
  confirmWithMatchingCaptcha();
}

void KeypadWindowController::btnConfirmClicked() { showNotice(NoticeStyle::SheetWarning, "IDS_NOT_PRESS_ME"); }

}  // namespace kx

void ShowGrdWindowController::confirmWithMatchingCaptcha() {
  setWindowEvent(WindowEventOK);
  close();
}

void ShowExGrdWindowController::btnClearPasswordClicked() {
  tfPassword.wipe();
  refreshWindow();
}

void ShowExGrdWindowController::confirmWithMatchingCaptcha() {
  if (!loginCallback) return;
  if (loginCallback(tfPassword.text()) != 0) {
    showNotice(kx::NoticeStyle::SheetWarning, "ERROR_MSG_PIN_INCORRECT");
    return;
  }
  tfPassword.wipe();  // used by the callback; not kept
  setWindowEvent(WindowEventOK);
  close();
}
