#pragma once
// The dialogs a page's request can bring up, one row per window class, each made afresh with
// something to show; the Qt dialog tests and the gallery go through the same rows.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/CertificateDialog.h"
#include "ui/KeypadDialogs.h"
#include "ui/PinDialogs.h"
#include "ui/ProgressDialogs.h"

namespace kx::test {

struct PageDialog {
  const char* name;      // names the case and its screenshot
  const char* question;  // the question the dialog asks, in English
  std::function<std::unique_ptr<TokenWindowController>()> make;
};

inline std::vector<PageDialog> PageDialogs() {
  return {
      {"login", "Enter the PIN of your token.", [] { return std::make_unique<LoginTokenWindowController>(); }},
      {"login-common-name", "Enter the PIN of your token.",
       [] {
         CLoginTokenWindowController::setCommonName("Alice Chen");
         return std::make_unique<CLoginTokenWindowController>();
       }},
      {"change-pin", "Enter the current PIN of your token, then the new PIN twice.",
       [] { return std::make_unique<ChangeTokenPINWindowController>(); }},
      {"keypad", "Type the code shown, then press the key marked \"Confirm\" on the keypad.",
       [] { return std::make_unique<ShowGrdWindowController>(); }},
      {"keypad-extended",
       "Type the code shown, enter the PIN of your token, then press the key marked \"Confirm\" on the keypad.",
       [] {
         auto pad = std::make_unique<ShowExGrdWindowController>();
         pad->setLoginCallback([](const std::string&) { return 0; });
         return pad;
       }},
      {"select-certificate", "Several certificates match. Choose the one to use.",
       [] {
         auto select = std::make_unique<SelectCertificationController>();
         select->setData({
             {"Alice Chen", "Kesto Demo Issuing CA", "4F2A19C0", "20240131160000Z", "20270131155959Z", false},
             {"Alice Chen (signing)", "Kesto Demo Issuing CA G2", "7E11AA0B33", "20250301080000Z", "20280301075959Z",
              false},
         });
         return select;
       }},
      {"sign-progress", "Signed 2 of 5…",
       [] {
         auto progress = std::make_unique<SignProgressWindowController>(5);
         progress->taskProgress(2);
         return progress;
       }},
      {"replug", "Please remove your token from the computer.",
       [] { return std::make_unique<ReplugTokenWindowController>(); }},
  };
}

}  // namespace kx::test
