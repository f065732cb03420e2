// The extended keypad logs in on a real token (SoftHSM) through the token wrapper.
#include <gtest/gtest.h>

#include "tests/support/ScriptedDialogHost.h"
#include "tests/support/SoftHsmToken.h"
#include "token/OrbPKCS11Utility.h"
#include "ui/DialogHosts.h"
#include "ui/KeypadDialogs.h"

namespace {

// The keypad's login callback as the sign actions give it: logs in on `token` and answers the
// token's code (0 when the PIN was accepted; any refusal non-zero in 32 bits).
ShowExGrdWindowController::LoginCallback KeypadTokenLogin(OrbPKCS11Utility& token) {
  return [&token](const std::string& pin) -> std::int32_t {
    const CK_RV code =
        token.login_token(reinterpret_cast<const unsigned char*>(pin.data()), static_cast<CK_ULONG>(pin.size()));
    if (code == 0) return 0;
    return code <= 0x7FFFFFFF ? static_cast<std::int32_t>(code) : -1;
  };
}

// Types the captcha and `pin`, then presses the confirm key.
kx::ScriptedDialogHost::Step TypeAndConfirm(std::string pin) {
  return [pin](TokenWindowController& c) {
    auto& pad = dynamic_cast<ShowExGrdWindowController&>(c);
    pad.tfPin = pad.captcha;
    pad.tfPassword = pin;
    for (std::size_t k = 0; k < kx::kPadKeys; ++k) {
      if (pad.btnNumArray[k].tag == kx::kConfirmKeyTag) pad.btnNumClicked(k);
    }
  };
}

TEST(KeypadTokenLogin, WrongPinIsRefusedInTheDialogAndTheRightOneLogsIn) {
  kx::test::SoftHsmToken& token = kx::test::SharedSoftHsmToken();
  OrbPKCS11Utility p11;
  const std::string module = kx::test::kSoftHsmModule;
  ASSERT_EQ(p11.load_library(module.c_str(), module.size(), false), 0u);
  CK_TOKEN_INFO info{};
  ASSERT_EQ(p11.initialize_token(&info), 0u);

  ShowExGrdWindowController pad;
  pad.setLoginCallback(KeypadTokenLogin(p11));
  kx::ScriptedDialogHost host;
  host.Then([](TokenWindowController& c) {
    TypeAndConfirm("wrong-pin")(c);
    TypeAndConfirm("")(c);  // an empty PIN goes to the token like any other
    auto& shown = dynamic_cast<ShowExGrdWindowController&>(c);
    const std::string captcha = shown.captcha;
    TypeAndConfirm("also-wrong")(c);
    EXPECT_EQ(shown.captcha, captcha);  // a refused PIN keeps the captcha and the pad
    c.onClickedCancel();
  });
  EXPECT_EQ(host.ShowWindowWithController(pad), WindowEventCancel);
  EXPECT_EQ(host.notices, (std::vector<std::string>{"ERROR_MSG_PIN_INCORRECT", "ERROR_MSG_PIN_INCORRECT",
                                                    "ERROR_MSG_PIN_INCORRECT"}));

  ShowExGrdWindowController second;
  second.setLoginCallback(KeypadTokenLogin(p11));
  host.Then(TypeAndConfirm(token.UserPin()));
  EXPECT_EQ(host.ShowWindowWithController(second), WindowEventOK);
  EXPECT_EQ(host.notices.size(), 3u);
  p11.finalize_token(true);
}

}  // namespace
