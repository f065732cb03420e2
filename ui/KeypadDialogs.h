#pragma once
// The random keypad dialogs. The user types the six-symbol code shown (the captcha) and presses the
// one key of the ten-key pad that carries the confirm label; the other keys carry digits in a
// rotated order and are refused, and so is the fixed decoy button. The extended variant also takes
// the token PIN and confirms only when the login callback accepts it.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/Secret.h"
#include "ui/Randomness.h"
#include "ui/TokenWindowController.h"

namespace kx {

// 34 symbols: "1" to "9" and "A" to "Z" without "O" (no "0", no "O").
inline constexpr std::string_view kCaptchaAlphabet = "123456789ABCDEFGHIJKLMNPQRSTUVWXYZ";
inline constexpr std::size_t kCaptchaLength = 6;
inline constexpr std::size_t kPadKeys = 10;

// Tags of the pad keys: what a press does is decided by the tag, never by the title.
enum PadKeyTag : int { kDigitKeyTag = 0, kConfirmKeyTag = 1 };

struct PadKey {
  std::string title;
  int tag = kDigitKeyTag;
};

// Equal ignoring the letter case of ASCII letters (captcha symbols are ASCII).
bool CaptchaMatches(std::string_view captcha, std::string_view typed);

// The captcha as a screen reader should read it, one symbol at a time: "Code to type: 1 9 A N P Z"
// in the current language.
std::string SpokenCaptcha(std::string_view captcha);

// The keypad logic both dialogs share. GUI thread once shown.
class KeypadWindowController : public TokenWindowController {
 public:
  // Base behaviour, then a new captcha and a new pad layout.
  void windowDidLoad() override;

  // Draws a new captcha.
  void refreshGrNumber();
  // Relabels the pad: digits rotated by s = r1 mod 10, confirm key at c = r2 mod 10.
  void refreshBtnNumber();
  // Empties the captcha field and draws a new captcha; the pad keeps its labels.
  void btnRefreshGrClicked();
  // A pad key was pressed (pad position 0..9).
  void btnNumClicked(std::size_t position);
  // The fixed decoy confirm button.
  void btnConfirmClicked();

  void setRandomSource(std::shared_ptr<kx::RandomSource> source) { mRandom = std::move(source); }
  virtual bool isExtended() const = 0;

  // The current captcha: the title of btnGenerateCaptcha.
  std::string captcha;
  // The ten pad keys, btnNum0 ... btnNum9 (btnNumArray).
  std::array<PadKey, kPadKeys> btnNumArray;
  // Where the user types the captcha, and (extended dialog) the token PIN, which is wiped once
  // used and with the controller.
  std::string tfPin;
  kx::Secret tfPassword;

 protected:
  using TokenWindowController::TokenWindowController;
  // The confirm key with a matching captcha.
  virtual void confirmWithMatchingCaptcha() = 0;

 private:
  std::shared_ptr<kx::RandomSource> mRandom = kx::SystemRandomSource();
};

}  // namespace kx

// The plain dialog of the ShowGR action: confirms the captcha only.
class ShowGrdWindowController : public kx::KeypadWindowController {
 public:
  ShowGrdWindowController() : KeypadWindowController("ShowGrdWindow") {}
  bool isExtended() const override { return false; }

 protected:
  void confirmWithMatchingCaptcha() override;
};

// The extended dialog of Sign and SignPKCS7: the captcha and the token PIN.
class ShowExGrdWindowController : public kx::KeypadWindowController {
 public:
  // Given the PIN, answers 0 when it was accepted. Runs on the GUI thread.
  using LoginCallback = std::function<std::int32_t(const std::string& pin)>;

  ShowExGrdWindowController() : KeypadWindowController("ShowExGrdWindow") {}
  bool isExtended() const override { return true; }

  void setLoginCallback(LoginCallback callback) { loginCallback = std::move(callback); }
  // Empties the PIN field.
  void btnClearPasswordClicked();

  LoginCallback loginCallback;

 protected:
  void confirmWithMatchingCaptcha() override;
};
