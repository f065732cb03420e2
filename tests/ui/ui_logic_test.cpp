// Dialog logic without a display: keypad, PIN entry checks and loops, certificate rows, the
// progress and replug loops on a fake window's timeline, the string tables.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <tuple>

#include "base/ErrorCodes.h"
#include "tests/support/ScriptedDialogHost.h"
#include "tests/ui/FakeWindow.h"
#include "ui/CertificateDialog.h"
#include "ui/DialogHosts.h"
#include "ui/KeypadDialogs.h"
#include "ui/LanguageSwitcher.h"
#include "ui/Localization.h"
#include "ui/PinDialogs.h"
#include "ui/ProgressDialogs.h"
#include "ui/SiteRefusals.h"

using namespace std::chrono_literals;

namespace {

// Answers the given numbers in turn, then repeats the last one.
class SequenceRandom final : public kx::RandomSource {
 public:
  // The list must hold at least one number, because Next32 clamps its index to size() - 1 and
  // repeats the last entry from there on. A test can therefore leave off a tail of equal values: a
  // list ending in 9 keeps answering 9.
  explicit SequenceRandom(std::vector<std::uint32_t> values) : mValues(std::move(values)) {}
  std::uint32_t Next32() override {
    const std::uint32_t value = mValues[std::min(mNext, mValues.size() - 1)];
    ++mNext;
    return value;
  }

 private:
  std::vector<std::uint32_t> mValues;
  std::size_t mNext = 0;
};

// Shows `controller` in a fake window for the test's scope.
struct Shown {
  // The window is attached before loading, so whatever loading starts already finds a window to
  // talk to. For the keypads, loading also draws eight random numbers: six for the captcha, then
  // two for the pad. That is why the scripted lists below begin with such a group.
  explicit Shown(TokenWindowController& controller) : window(controller), mController(controller) {
    controller.attachWindow(&window);
    controller.loadWindowIfNeeded();
  }
  // The destructor body runs before the members are destroyed, so the controller lets go of the
  // window while it still exists. Declare a Shown after its controller, so that it is destroyed
  // first.
  ~Shown() { mController.detachWindow(); }
  kx::test::FakeWindow window;

 private:
  TokenWindowController& mController;
};

// The confirm key's title depends on the language, so it is recognised by its tag and written as
// "C". Each key is followed by a space, the last one too, hence the trailing space in the expected
// strings.
std::string PadText(const kx::KeypadWindowController& pad) {
  std::string text;
  for (const auto& key : pad.btnNumArray) text += (key.tag == kx::kConfirmKeyTag ? "C" : key.title) + " ";
  return text;
}

// ---- Keypad -----------------------------------------------------------------------------------

TEST(Keypad, PadLayoutFollowsRotationAndConfirmPosition) {
  // r1 mod 10 is the rotation and r2 mod 10 the place of the confirm key. Place i shows the digit
  // (i + 10 - r1 mod 10) mod 10, and the confirm key then replaces the digit at its place. With 3
  // and 7, place 0 shows 7, place 3 shows 0, and the 4 due at place 7 gives way to "C".
  struct Case {
    std::uint32_t r1, r2;
    const char* pad;
  };
  const Case cases[] = {
      {3, 7, "7 8 9 0 1 2 3 C 5 6 "},
      {0, 0, "C 1 2 3 4 5 6 7 8 9 "},
      {19, 29, "1 2 3 4 5 6 7 8 9 C "},          // 19 mod 10 = 9, 29 mod 10 = 9
      {0xFFFFFFFFu, 4, "5 6 7 8 C 0 1 2 3 4 "},  // 4294967295 mod 10 = 5
  };
  for (const Case& c : cases) {
    ShowGrdWindowController pad;
    pad.setRandomSource(std::make_shared<SequenceRandom>(std::vector<std::uint32_t>{c.r1, c.r2}));
    pad.refreshBtnNumber();
    EXPECT_EQ(PadText(pad), c.pad) << c.r1 << "," << c.r2;
    // PadText goes by the tag alone, so the title of the confirm key is compared separately, at
    // the place that r2 selects.
    EXPECT_EQ(pad.btnNumArray[c.r2 % 10].title, kx::LocalizedString("IDS_BTN_CONFIRM"));
  }
}

// The first half fixes the mapping from random number to symbol with chosen values; the second
// half checks the default generator, where just the set of possible symbols can be tested.
TEST(Keypad, CaptchaHasSixSymbolsOfTheAlphabet) {
  ShowGrdWindowController fixed;
  // Index = value mod 34: 0 -> "1", 8 -> "9", 9 -> "A", 22 -> "N", 23 -> "P" (no "O"), 33 -> "Z".
  fixed.setRandomSource(std::make_shared<SequenceRandom>(std::vector<std::uint32_t>{0, 8, 9, 22, 23, 33 + 34}));
  // The last number is 33 + 34 = 67, and 67 mod 34 = 33 gives "Z", so a number beyond the
  // alphabet's size wraps round instead of reading past its end.
  fixed.refreshGrNumber();
  EXPECT_EQ(fixed.captcha, "19ANPZ");

  ShowGrdWindowController drawn;  // the system's generator
  // Symbols are gathered over the whole run. With even draws, the chance that a given symbol is
  // missing after 2400 of them is (33/34)^2400, below 10^-31, so the count of 34 further down does
  // not fail by bad luck.
  std::set<char> seen;
  for (int i = 0; i < 400; ++i) {
    drawn.refreshGrNumber();
    ASSERT_EQ(drawn.captcha.size(), 6u);
    for (const char c : drawn.captcha) {
      ASSERT_NE(kx::kCaptchaAlphabet.find(c), std::string_view::npos) << drawn.captcha;
      seen.insert(c);
    }
  }
  EXPECT_EQ(kx::kCaptchaAlphabet.size(), 34u);
  EXPECT_EQ(seen.size(), 34u);  // 2400 draws reach every symbol
  // The ten digits and 26 letters make 36 symbols; leaving out "0" and "O", which are easily
  // mistaken for one another, gives the 34 checked above.
  EXPECT_EQ(seen.count('0') + seen.count('O'), 0u);
}

TEST(Keypad, CaptchaComparisonIgnoresCaseOnly) {
  EXPECT_TRUE(kx::CaptchaMatches("AB12CD", "ab12cd"));
  EXPECT_TRUE(kx::CaptchaMatches("AB12CD", "Ab12cD"));
  // Blanks are not trimmed: a leading space makes the entry differ, just as a missing last
  // character does in the next check.
  EXPECT_FALSE(kx::CaptchaMatches("AB12CD", " ab12cd"));
  EXPECT_FALSE(kx::CaptchaMatches("AB12CD", "AB12C"));
  EXPECT_FALSE(kx::CaptchaMatches("AB12CD", "AB12CE"));
}

TEST(Keypad, DigitKeyAndDecoyAreRefusedConfirmKeyWithLowerCaseCaptchaConfirms) {
  ShowGrdWindowController pad;
  // The numbers 0 to 5 give the captcha "123456", then 3 and 7 lay out the pad with the confirm
  // key at place 7.
  pad.setRandomSource(std::make_shared<SequenceRandom>(std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 3, 7}));
  Shown shown(pad);
  ASSERT_EQ(PadText(pad), "7 8 9 0 1 2 3 C 5 6 ");
  pad.tfPin = "123456";  // the captcha, in lower case it is the same
  pad.btnNumClicked(2);  // a digit key
  // The button named btnConfirm is a decoy: the working confirm key is the one on the pad. The
  // typed captcha is right here, so both notices come from the key that was pressed and not from
  // the entry.
  pad.btnConfirmClicked();
  EXPECT_EQ(shown.window.notices, (std::vector<std::string>{"IDS_ERROR_WRONG_CLICK", "IDS_NOT_PRESS_ME"}));
  EXPECT_EQ(pad.windowEvent(), WindowEventNone);
  EXPECT_FALSE(shown.window.closed);

  // The captcha is set directly because the drawn one has no letters, and letters are needed to
  // show that lower case is accepted.
  pad.captcha = "ABCDEF";
  pad.tfPin = "abcdef";
  // Place 7 still holds the confirm key, since the two refused presses above did not redraw the
  // pad.
  pad.btnNumClicked(7);
  EXPECT_EQ(pad.windowEvent(), WindowEventOK);
  EXPECT_TRUE(shown.window.closed);
}

// A wrong captcha works in two steps: the press shows a notice, and the redraw is tied to the
// dismissal of that notice. The test looks at the controller before and after the dismissal to
// keep the two apart.
TEST(Keypad, WrongCaptchaRedrawsEverythingWhenTheNoticeIsDismissed) {
  ShowGrdWindowController pad;
  pad.setRandomSource(std::make_shared<SequenceRandom>(
      std::vector<std::uint32_t>{0, 0, 0, 0, 0, 0, 3, 7, /* after the mismatch */ 9, 9, 9, 9, 9, 9, 1, 2}));
  Shown shown(pad);
  ASSERT_EQ(pad.captcha, "111111");
  pad.tfPin = "111112";
  pad.btnNumClicked(7);
  ASSERT_EQ(shown.window.notices.back(), "IDS_ERROR_BMNUM");
  EXPECT_EQ(pad.captcha, "111111");  // nothing changes before the user dismisses the notice
  // Dismissing runs the action that came with the notice. It takes the next eight numbers: six
  // nines give "AAAAAA", then 1 and 2 turn the pad by one and put the confirm key at place 2,
  // where the 1 would have been.
  shown.window.DismissNotice();
  EXPECT_EQ(pad.tfPin, "");
  EXPECT_EQ(pad.captcha, "AAAAAA");
  EXPECT_EQ(PadText(pad), "9 0 C 2 3 4 5 6 7 8 ");
  EXPECT_EQ(pad.windowEvent(), WindowEventNone);
}

TEST(Keypad, RefreshDrawsANewCaptchaAndKeepsThePad) {
  ShowGrdWindowController pad;
  // The list ends with a single 9, which is repeated for the six symbols of the new captcha. If
  // the refresh redrew the pad too, it would get 9 and 9 and read "1 2 3 4 5 6 7 8 9 C", so the
  // unchanged pad at the end is a real check.
  pad.setRandomSource(std::make_shared<SequenceRandom>(std::vector<std::uint32_t>{0, 0, 0, 0, 0, 0, 3, 7, 9}));
  Shown shown(pad);
  pad.tfPin = "typed";
  pad.btnRefreshGrClicked();
  EXPECT_EQ(pad.tfPin, "");
  EXPECT_EQ(pad.captcha, "AAAAAA");
  EXPECT_EQ(PadText(pad), "7 8 9 0 1 2 3 C 5 6 ");
}

TEST(Keypad, ExtendedDialogConfirmsOnlyWhenTheLoginCallbackAccepts) {
  ShowExGrdWindowController pad;
  pad.setRandomSource(std::make_shared<SequenceRandom>(std::vector<std::uint32_t>{0, 0, 0, 0, 0, 0, 3, 7}));
  std::vector<std::string> pins;
  // The callback's answer decides the outcome: 0 accepts and closes the dialog, while 0xA0 shows
  // the incorrect-PIN notice and leaves it open. The list of PINs records what was handed over, in
  // order.
  pad.setLoginCallback([&pins](const std::string& pin) -> std::int32_t {
    pins.push_back(pin);
    return pin == "1234" ? 0 : 0xA0;
  });
  Shown shown(pad);
  // The captcha is right for the whole test, so the presses get past the captcha check and the
  // result depends on the PIN alone.
  pad.tfPin = "111111";
  pad.btnNumClicked(7);  // empty PIN field: handed to the callback like any PIN
  pad.tfPassword = "9999";
  pad.btnNumClicked(7);
  EXPECT_EQ(shown.window.notices, (std::vector<std::string>{"ERROR_MSG_PIN_INCORRECT", "ERROR_MSG_PIN_INCORRECT"}));
  shown.window.DismissNotice();  // no action on dismissal
  // Unlike a wrong captcha, a refused PIN leaves the captcha, the pad and the typed captcha as
  // they were. The next try needs a new PIN and nothing else, which the last press below relies
  // on.
  EXPECT_EQ(pad.captcha, "111111");
  EXPECT_EQ(PadText(pad), "7 8 9 0 1 2 3 C 5 6 ");
  EXPECT_EQ(pad.tfPin, "111111");
  EXPECT_EQ(pad.windowEvent(), WindowEventNone);

  pad.tfPassword = "1234";
  pad.btnNumClicked(7);
  EXPECT_EQ(pins, (std::vector<std::string>{"", "9999", "1234"}));
  EXPECT_EQ(pad.windowEvent(), WindowEventOK);
  EXPECT_TRUE(pad.tfPassword.empty());  // not kept once used
}

// With no callback set there is nobody to accept the PIN. Even a right captcha on the confirm key
// must then neither close the dialog as confirmed nor show a notice.
TEST(Keypad, ExtendedDialogWithoutCallbackDoesNothing) {
  ShowExGrdWindowController pad;
  pad.setRandomSource(std::make_shared<SequenceRandom>(std::vector<std::uint32_t>{0, 0, 0, 0, 0, 0, 3, 7}));
  Shown shown(pad);
  pad.tfPin = "111111";
  pad.btnNumClicked(7);
  EXPECT_EQ(pad.windowEvent(), WindowEventNone);
  EXPECT_TRUE(shown.window.notices.empty());
  EXPECT_FALSE(shown.window.closed);
}

// ---- PIN entry ----------------------------------------------------------------------------------

TEST(ChangePin, ChecksRunInOrderAndPickTheFocus) {
  using kx::Alert;
  // An empty alert means that the entries are accepted. The focus is the index of the field to
  // correct: 0 for the old PIN, 1 for the new one, 2 for its repetition.
  struct Case {
    const char *oldPin, *newPin, *repeated;
    std::optional<Alert> alert;
    int focus;
  };
  // Empty fields are looked for first, in field order, then the length of the new PIN is checked.
  // Lengths of 8 and 16 pass while 7 and 17 are refused. Length counts characters and not bytes:
  // the last entry would fail at 24 bytes but passes as 8 characters.
  const Case cases[] = {
      {"", "", "", Alert::EnterPinEmpty, 0},
      {"old12345", "", "", Alert::EnterPinEmpty, 1},
      {"old12345", "new12345", "", Alert::EnterPinEmpty, 2},
      {"", "new12345", "new12345", Alert::EnterPinEmpty, 0},
      {"old12345", "1234567", "1234567", Alert::PasswordLengthInvalid, 1},
      {"old12345", "12345678901234567", "12345678901234567", Alert::PasswordLengthInvalid, 1},
      {"old12345", "1234567", "7654321", Alert::PasswordLengthInvalid, 1},  // only the length error
      {"same1234", "same1234", "same1234", Alert::PasswordSame, 1},
      {"Same1234", "same1234", "same1234", std::nullopt, 0},  // case-sensitive comparison
      {"old12345", "new12345", "new12346", Alert::PasswordNotMatch, 2},
      {"old12345", "12345678", "12345678", std::nullopt, 0},
      {"old12345", "1234567890123456", "1234567890123456", std::nullopt, 0},
      {"old12345", "密碼密碼密碼密碼", "密碼密碼密碼密碼", std::nullopt, 0},  // 8 characters, 24 bytes
  };
  for (const Case& c : cases) {
    const auto problem = kx::CheckChangePinEntries(c.oldPin, c.newPin, c.repeated);
    // This must be an ASSERT: the values are read below on the strength of it, and reading an
    // empty optional is undefined. For accepted entries the focus column is not compared.
    ASSERT_EQ(problem.has_value(), c.alert.has_value()) << c.oldPin << "/" << c.newPin << "/" << c.repeated;
    if (problem) {
      EXPECT_EQ(problem->alert, *c.alert) << c.newPin;
      EXPECT_EQ(problem->focusIndex, c.focus) << c.newPin;
    }
  }
}

TEST(ChangePin, FocusIndexOutsideTheFieldsMeansTheOldPin) {
  ChangeTokenPINWindowController dialog;
  // The values 3 and -1 lie just outside the three fields on either side and fall back to field 0,
  // so a stray index still leads to an existing field.
  for (const auto& [index, field] : std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {2, 2}, {3, 0}, {-1, 0}}) {
    dialog.FocusIndex = index;
    EXPECT_EQ(dialog.focusedField(), field) << index;
  }
}

// The three steps share one dialog controller across the showings, which is how entries can
// survive from one to the next. Each step records the focus, fills in fields and confirms; the
// loop then raises an alert or calls the change function.
TEST(ChangePin, LoopAlertsRetriesWithEntriesKeptAndChangesOnTheToken) {
  kx::ScriptedDialogHost host;
  std::vector<int> focusAtShowing;
  auto type = [&focusAtShowing](const char* oldPin, const char* newPin, const char* repeated) {
    // The step runs later, inside RunChangePinDialog, so the record is held by reference while the
    // text pointers are copied; they point to literals, which live long enough. A null pointer
    // leaves a field as the previous showing left it, whereas "" would clear it.
    return [=, &focusAtShowing](TokenWindowController& c) {
      auto& dialog = dynamic_cast<ChangeTokenPINWindowController&>(c);
      // The focus is noted before anything is typed, so it is the focus that the loop chose for
      // this showing.
      focusAtShowing.push_back(dialog.focusedField());
      if (oldPin) dialog.txtOldPIN = oldPin;
      if (newPin) dialog.txtNewPIN1 = newPin;
      if (repeated) dialog.txtNewPIN2 = repeated;
      dialog.onClickedOK();
    };
  };
  host.Then(type("", "", ""))
      .Then(type("wrong123", "new12345", "new12345"))
      .Then(type("right123", nullptr, nullptr));  // the new PINs are still in their fields
  std::vector<std::pair<std::string, std::string>> changes;
  const auto code = kx::RunChangePinDialog(host, [&](const std::string& oldPin, const std::string& newPin) {
    changes.emplace_back(oldPin, newPin);
    return oldPin == "right123" ? kx::kOk : kx::kPinIncorrect;
  });
  EXPECT_EQ(code, kx::kOk);
  EXPECT_EQ(host.alerts, (std::vector<kx::Alert>{kx::Alert::EnterPinEmpty, kx::Alert::PasswordIncorrect}));
  // The empty entry at the first showing and the wrong old PIN at the second both lead back to the
  // old PIN field, hence three zeros.
  EXPECT_EQ(focusAtShowing, (std::vector<int>{0, 0, 0}));
  // The third step typed just the old PIN, so "new12345" in the last change can only have come
  // from the second showing.
  EXPECT_EQ(changes.back(), (std::pair<std::string, std::string>{"right123", "new12345"}));
}

TEST(ChangePin, LockedPinEndsTheLoopAndCancelAnswersOne) {
  kx::ScriptedDialogHost locked;
  locked.Then([](TokenWindowController& c) {
    auto& dialog = dynamic_cast<ChangeTokenPINWindowController&>(c);
    dialog.txtOldPIN = "old12345";
    dialog.txtNewPIN1 = "new12345";
    dialog.txtNewPIN2 = "new12345";
    dialog.onClickedOK();
  });
  EXPECT_EQ(kx::RunChangePinDialog(locked, [](auto&, auto&) { return kx::kPinLocked; }), kx::kPinLocked);
  EXPECT_EQ(locked.alerts, (std::vector<kx::Alert>{kx::Alert::TokenLocked}));

  kx::ScriptedDialogHost cancelled;
  cancelled.Then([](TokenWindowController& c) { c.onClickedCancel(); });
  EXPECT_EQ(kx::RunChangePinDialog(cancelled, [](auto&, auto&) { return kx::kOk; }), kx::kCancelled);
}

TEST(Login, CommonNameDialogShowsTheNameAndAReShownDialogClosedIsARefusal) {
  kx::ScriptedDialogHost host;
  std::vector<std::string> seen;
  host.Then([&](TokenWindowController& c) {
        auto& dialog = dynamic_cast<CLoginTokenWindowController&>(c);
        seen.push_back(dialog.txtCommonName);
        dialog.txtPassword = "0000";
        dialog.onClickedOK();
      })
      .Then([&](TokenWindowController&) {})  // closed with the window control
      .Then([&](TokenWindowController& c) { c.onClickedCancel(); });
  // The third step above would cancel a third showing. The loop ends at the second one, so that
  // step must still be pending when the counts are checked at the end.
  std::vector<std::string> pins;
  const auto code = kx::RunLoginDialog(host, "Alice Chen", [&](const std::string& pin) {
    pins.push_back(pin);
    return kx::kPinIncorrect;
  });
  // The second showing was closed without confirming: the confirm of the first showing does not
  // count for it, so the wrong PIN still in the field is not tried again.
  EXPECT_EQ(host.shown, (std::vector<std::string>{"CLoginTokenWindow", "CLoginTokenWindow"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"Alice Chen"}));
  EXPECT_EQ(pins, (std::vector<std::string>{"0000"}));
  EXPECT_EQ(host.alerts, (std::vector<kx::Alert>{kx::Alert::PasswordIncorrect}));
  EXPECT_EQ(code, kx::kCancelled);
  EXPECT_EQ(host.pendingSteps(), 1u);
}

TEST(ChangePin, AReShownDialogClosedIsARefusal) {
  kx::ScriptedDialogHost host;
  host.Then([](TokenWindowController& c) {
        auto& dialog = dynamic_cast<ChangeTokenPINWindowController&>(c);
        dialog.txtOldPIN = "wrong123";
        dialog.txtNewPIN1 = "new12345";
        dialog.txtNewPIN2 = "new12345";
        dialog.onClickedOK();
      })
      .Then([](TokenWindowController&) {});  // closed with the window control
  int changes = 0;
  const auto code = kx::RunChangePinDialog(host, [&](auto&, auto&) {
    return ++changes < 3 ? kx::kPinIncorrect : kx::kPinLocked;  // a loop that goes wrong ends
  });
  EXPECT_EQ(code, kx::kCancelled);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(host.alerts, (std::vector<kx::Alert>{kx::Alert::PasswordIncorrect}));
}

TEST(Login, EmptyPinAlertsAndAPlainDialogHasNoName) {
  kx::ScriptedDialogHost host;
  host.Then([](TokenWindowController& c) { c.onClickedOK(); }).Then([](TokenWindowController& c) {
    auto& dialog = dynamic_cast<LoginTokenWindowController&>(c);
    EXPECT_EQ(dynamic_cast<CLoginTokenWindowController*>(&c), nullptr);
    dialog.txtPassword = "1234";
    dialog.onClickedOK();
  });
  kx::Secret accepted;
  const auto code = kx::RunLoginDialog(
      host, "", [](const std::string&) { return kx::kOk; }, &accepted);
  EXPECT_EQ(code, kx::kOk);
  EXPECT_EQ(accepted.text(), "1234");
  EXPECT_EQ(host.alerts, (std::vector<kx::Alert>{kx::Alert::EnterPinEmpty}));
  EXPECT_EQ(host.shown, (std::vector<std::string>{"LoginTokenWindow", "LoginTokenWindow"}));
}

// With no display, the host answers as if the user had closed the window, so callers take their
// usual path for a refusal instead of waiting.
TEST(DialogHosts, HeadlessHostAnswersClosedAndEndsTheReplugWatcherFlag) {
  kx::HeadlessDialogHost host;
  ShowGrdWindowController pad;
  EXPECT_EQ(host.ShowWindowWithController(pad), WindowEventNone);
  ReplugTokenWindowController replug;
  EXPECT_EQ(host.ShowWindowWithController(replug), WindowEventNone);
  // The flag is what the replug loops go by. The host has to clear it, or a watcher that runs
  // while the flag is set would wait for a window that does not come up.
  EXPECT_FALSE(replug.keepUpdateView.load());
  LoginTokenWindowController reShown;  // confirmed at an earlier showing: this one is not
  // A leftover OK must not be returned as the answer of this showing: the host would then report a
  // confirmation that nobody gave.
  reShown.setWindowEvent(WindowEventOK);
  EXPECT_EQ(host.ShowWindowWithController(reShown), WindowEventNone);
  host.AlertPasswordIncorrect();  // to the log only
}

// Three cancels within one minute offer the refusal; older cancels do not count; allowing a site
// again forgets both its refusal and its cancels.
TEST(SiteRefusals, ThreeCancelsWithinAMinuteOfferTheRefusal) {
  using std::chrono::seconds;
  const auto t0 = kx::SiteRefusals::Clock::time_point{} + std::chrono::hours(1);
  struct Case {
    const char* name;
    std::vector<int> cancelledAt;  // seconds after t0
    int askedAt;
    bool offered;
  };
  const Case cases[] = {
      {"none", {}, 0, false},
      {"two", {0, 1}, 2, false},
      {"three within the minute", {0, 20, 40}, 50, true},
      {"three, the first over a minute ago", {0, 20, 40}, 61, false},
      {"four, the last three within the minute", {0, 70, 80, 90}, 100, true},
      {"three spread wider than a minute", {0, 40, 80}, 85, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kx::SiteRefusals refusals;
    for (const int at : c.cancelledAt) refusals.NoteCancelled("https://a.example", t0 + seconds(at));
    EXPECT_EQ(refusals.OffersRefusal("https://a.example", t0 + seconds(c.askedAt)), c.offered);
    EXPECT_FALSE(refusals.OffersRefusal("https://b.test", t0 + seconds(c.askedAt))) << "each site counts its own";
  }

  kx::SiteRefusals refusals;
  for (int i = 0; i < 3; ++i) refusals.NoteCancelled("https://a.example", t0);
  refusals.Refuse("https://a.example");
  refusals.Refuse("https://b.test");
  EXPECT_TRUE(refusals.IsRefused("https://a.example"));
  EXPECT_FALSE(refusals.IsRefused("https://a.example:8443"));
  EXPECT_EQ(refusals.Refused(), (std::vector<std::string>{"https://a.example", "https://b.test"}));
  refusals.Allow("https://a.example");
  EXPECT_FALSE(refusals.IsRefused("https://a.example"));
  EXPECT_FALSE(refusals.OffersRefusal("https://a.example", t0)) << "its cancels are forgotten too";
  refusals.AllowAll();
  EXPECT_TRUE(refusals.Refused().empty());
}

// An alert of a page's request names the page, as its dialogs do.
TEST(DialogHosts, RequestingPageHostNamesThePageInItsAlerts) {
  struct Recorder final : DialogHost {
    std::int32_t ShowWindowWithController(TokenWindowController&) override { return 0; }
    void ShowAlert(kx::Alert) override { plain = true; }
    void ShowAlertFor(kx::Alert alert, const std::string& host, bool notSecure) override {
      seen = {alert, host, notSecure};
    }
    bool plain = false;
    std::tuple<kx::Alert, std::string, bool> seen{};
  } inner;
  kx::RequestingPageDialogHost host(
      inner, kx::DialogPage{"http://intranet.example:80", true, "http://intranet.example", nullptr, {}});
  host.AlertPasswordIncorrect();
  EXPECT_FALSE(inner.plain);
  EXPECT_EQ(inner.seen, std::make_tuple(kx::Alert::PasswordIncorrect, std::string("http://intranet.example:80"), true));
}

// A dialog of a page that has gone, or of a refused site, ends as cancelled without being shown.
TEST(DialogHosts, RequestingPageHostShowsNothingForAGonePageOrARefusedSite) {
  kx::ScriptedDialogHost inner;
  kx::SiteRefusals refusals;
  bool gone = true;
  kx::RequestingPageDialogHost host(
      inner, kx::DialogPage{"www.bank.example", false, "https://bank.example", &refusals, [&gone] { return gone; }});
  LoginTokenWindowController login;
  EXPECT_EQ(host.ShowWindowWithController(login), WindowEventCancel);
  EXPECT_TRUE(inner.shown.empty());
  gone = false;
  refusals.Refuse("https://bank.example");
  EXPECT_EQ(host.ShowWindowWithController(login), WindowEventCancel);
  EXPECT_TRUE(inner.shown.empty());
  refusals.Allow("https://bank.example");
  inner.Then(kx::test::Cancel());
  EXPECT_EQ(host.ShowWindowWithController(login), WindowEventCancel);
  EXPECT_EQ(inner.shown.size(), 1u);
  EXPECT_EQ(login.requestingHost(), "www.bank.example");
}

// The end of a shown origin that a shortened host keeps whole: from the dot before the registrable
// domain, or all of it.
TEST(RequestingHostLine, TheRegistrableDomainIsWhereAShortenedHostMustNotBeCut) {
  const std::pair<const char*, const char*> cases[] = {
      {"sign.bank.com.tw", ".bank.com.tw"},
      {"a.b.c.bank.example.co.uk", ".example.co.uk"},
      {"https://a.bank.example:8443", ".bank.example:8443"},
      {"http://intranet.example:80", "http://intranet.example:80"},  // the registrable domain itself
      {"bank.com.tw", "bank.com.tw"},
      {"http://localhost:8000", "http://localhost:8000"},
      {"http://10.1.2.3:80", "http://10.1.2.3:80"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"com.tw", "com.tw"},  // a public suffix
  };
  for (const auto& [shown, kept] : cases) {
    const std::string_view text(shown);
    EXPECT_EQ(text.substr(kx::RegistrableDomainStart(text)), kept) << shown;
  }
}

// ---- Certificate selection -----------------------------------------------------------------------

class LocalTimeZone {
 public:
  // The TZ variable belongs to the whole process, so the change also reaches other threads and
  // lasts until the destructor runs. The old value is copied into a string first, since setenv may
  // invalidate the pointer that getenv returned.
  explicit LocalTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) mOld = old;
    setenv("TZ", tz, 1);
    // The C library works from its own copy of the zone; tzset makes it read the variable again.
    // The destructor needs the same call after putting the old value back.
    tzset();
  }
  ~LocalTimeZone() {
    if (mOld) {
      setenv("TZ", mOld->c_str(), 1);
    } else {
      // A variable that was not set is removed rather than set to an empty text, because the C
      // library treats an empty TZ differently from a missing one.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> mOld;
};

TEST(CertificateDialog, DatesAreShownInLocalTime) {
  // POSIX zone texts count the hours to add to local time to reach UTC, so the sign is reversed:
  // "CST-8" is eight hours ahead of UTC.
  const LocalTimeZone taipei("CST-8");  // UTC+8, no daylight saving
  struct Case {
    const char* text;
    const char* shown;
  };
  // The first entry is 16:00 UTC, and eight hours later it is midnight of the next day, 1
  // February. The second crosses the year and drops its seconds. The accepted form is fourteen
  // digits and a "Z"; a missing "Z", an offset, a letter among the digits or an impossible date
  // gives an empty text.
  const Case cases[] = {
      {"20240131160000Z", "2024-02-01 00:00"},
      {"20231231235959Z", "2024-01-01 07:59"},
      {"20240229120000Z", "2024-02-29 20:00"},
      {"20230229120000Z", ""},  // no 29 February in 2023
      {"20241301000000Z", ""},
      {"20240131160000", ""},
      {"20240131160000+0800", ""},
      {"2024013116000AZ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(kx::FormatCertificateDate(c.text), c.shown) << c.text;
}

TEST(CertificateDialog, CellsByColumnAndConfirmNeedsExactlyOneRow) {
  const LocalTimeZone utc("UTC0");
  SelectCertificationController dialog;
  dialog.setData({
      {"Alice Chen", "Demo CA", "0A1B", "20240101000000Z", "20250101000000Z", false},
      {"Alice Chen", "Demo CA", "0C2D", "20200101000000Z", "20210101000000Z", true},
  });
  dialog.setValidityTime("20240601000000");
  Shown shown(dialog);
  EXPECT_EQ(dialog.mSelectedIndex, -1);
  EXPECT_EQ(dialog.numberOfRowsInTableView(), 2u);
  EXPECT_EQ(dialog.objectValue("IssueTo", 0), "Alice Chen");
  EXPECT_EQ(dialog.objectValue("IssueTo", 1), "(" + kx::LocalizedString("IDS_CERT_EXPIRED") + ") Alice Chen");
  EXPECT_EQ(dialog.objectValue("SerialNO", 1), "0C2D");
  EXPECT_EQ(dialog.objectValue("NotBefore", 0), "2024-01-01 00:00");
  EXPECT_EQ(dialog.objectValue("NotAfter", 0), "2025-01-01 00:00");
  EXPECT_EQ(dialog.objectValue("Issuer", 0), "Demo CA");
  EXPECT_EQ(dialog.objectValue("Other", 0), "");
  EXPECT_EQ(dialog.objectValue("IssueTo", 5), "");

  dialog.btnOK({});
  dialog.btnOK({0, 1});
  EXPECT_EQ(shown.window.notices, (std::vector<std::string>{"IDS_SELECT_CERT_PROMPT", "IDS_SELECT_CERT_PROMPT"}));
  EXPECT_EQ(shown.window.styles.front(), kx::NoticeStyle::AppModalInformational);
  EXPECT_EQ(dialog.windowEvent(), WindowEventNone);
  dialog.btnOK({1});
  EXPECT_EQ(dialog.windowEvent(), WindowEventOK);
  EXPECT_EQ(dialog.getSelectedCert().serialnumber, "0C2D");
  EXPECT_EQ(SelectCertificationController::windowLevelAfterResignMain(true), 3);
  EXPECT_EQ(SelectCertificationController::windowLevelAfterResignMain(false), 0);
}

// Whether a row is marked comes from its dates at the moment shown, not only from isExpired (which
// the certificate lookups leave unset).
TEST(CertificateDialog, RowsAreMarkedByTheirDates) {
  struct Case {
    const char* notBefore;
    const char* notAfter;
    bool isExpired;
    const char* now;
    const char* issuedTo;
  };
  kx::SetLanguageBundle("en");
  const Case cases[] = {
      {"20240101000000Z", "20250101000000Z", false, "20240601000000", "Alice"},
      {"20240101000000Z", "20250101000000Z", false, "20250101000001", "(Expired) Alice"},
      {"20240101000000Z", "20250101000000Z", false, "20250101000000", "Alice"},  // its last second
      {"20240101000000Z", "20250101000000Z", false, "20231231235959", "(Not yet valid) Alice"},
      {"20240101000000Z", "20250101000000Z", true, "20240601000000", "(Expired) Alice"},
      {"", "", false, "20240601000000", "Alice"},
  };
  for (const Case& c : cases) {
    SelectCertificationController dialog;
    dialog.setData({{"Alice", "Demo CA", "0A1B", c.notBefore, c.notAfter, c.isExpired}});
    dialog.setValidityTime(c.now);
    EXPECT_EQ(dialog.objectValue("IssueTo", 0), c.issuedTo) << c.now;
  }
  kx::SetLanguageBundle("zh-Hant");
  SelectCertificationController dialog;
  dialog.setData({{"Alice", "Demo CA", "0A1B", "20240101000000Z", "20250101000000Z", false}});
  dialog.setValidityTime("20231231235959");
  EXPECT_EQ(dialog.validityText(0), "尚未生效");
  kx::SetLanguageBundle(std::nullopt);
}

// Names arrive as OpenSSL prints them; the dialog shows the characters, not the escapes.
TEST(CertificateDialog, PrintedNameEscapesAreShownAsCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"\\U53F0\\U7063\\U5927\\U5B78 Alice", "台灣大學 Alice"},
      {"Bj\xC3\xB6rn", "Bj\xC3\xB6rn"},                 // U+00F6 comes as UTF-8 already
      {"\\W0001F600 smile", "\xF0\x9F\x98\x80 smile"},  // above U+FFFF
      {"C:\\Users", "C:\\Users"},                       // a backslash of the name itself
      {"\\U00E9", "\\U00E9"},                           // not a form the printer writes
      {"\\UD800", "\\UD800"},                           // a surrogate
      {"\\U53F", "\\U53F"},                             // cut short
      {"\\U53f0", "\\U53f0"},                           // lower-case digits: not printed so
  };
  for (const auto& [printed, shown] : cases) EXPECT_EQ(kx::ReadableNameText(printed), shown) << printed;
  SelectCertificationController dialog;
  dialog.setData({{"\\U53F0\\U7063", "CN=\\U4E2D\\U83EF CA", "01", "", "", false}});
  EXPECT_EQ(dialog.objectValue("IssueTo", 0), "台灣");
  EXPECT_EQ(dialog.objectValue("Issuer", 0), "CN=中華 CA");
  EXPECT_EQ(dialog.data()[0].CommonName, "\\U53F0\\U7063");  // what the page receives is not changed
}

// ---- Progress and replug ---------------------------------------------------------------------------
// Each dialog's loop is one timer of its window; here it ticks on the fake window's timeline.

std::string Signing(int done, int total) {
  return kx::FormatLocalized(kx::LocalizedString("MESSAGE_SIGNING"), {std::to_string(done), std::to_string(total)});
}

TEST(SignProgress, EndOfATaskThatFinishedBeforeTheWindowLoadedIsNotLost) {
  SignProgressWindowController progress(5);
  // The sign task runs and ends before the dialog's window has loaded.
  std::thread task([&progress] {
    for (int i = 1; i <= 5; ++i) progress.taskProgress(i);
    progress.taskFinished();
  });
  task.join();
  Shown shown(progress);     // loads the window: the progress loop starts
  shown.window.RunPosted();  // its first turn, before any time has passed
  EXPECT_TRUE(shown.window.closed);
  EXPECT_EQ(shown.window.closedAt, 0ms);
  EXPECT_EQ(progress.windowEvent(), WindowEventOK);
  EXPECT_EQ(progress.progressText(), Signing(5, 5));
  EXPECT_EQ(shown.window.runningTimers(), 0u);
}

TEST(SignProgress, CancelIsKeptWhenTheTaskEndsAfterIt) {
  SignProgressWindowController progress(3);
  Shown shown(progress);
  shown.window.Advance(400ms);
  progress.onClickedCancel();
  EXPECT_TRUE(shown.window.closed);
  progress.taskFinished();
  shown.window.Advance(400ms);  // the loop sees the task's end
  EXPECT_EQ(progress.windowEvent(), WindowEventCancel);
  EXPECT_EQ(shown.window.closeCount, 1);
  EXPECT_EQ(shown.window.runningTimers(), 0u);
}

// A turn at once and then every 200 ms shows the count the task has reached; the turn after the
// task's end closes the window.
TEST(SignProgress, LoopShowsTheCountsEveryTwoHundredMsAndClosesAtTheTurnAfterTheTask) {
  SignProgressWindowController progress(5);
  Shown shown(progress);
  kx::test::FakeWindow& window = shown.window;
  window.RunPosted();  // the first turn, as the window loads
  EXPECT_EQ(progress.txtSignMessage, Signing(0, 5));
  EXPECT_EQ(window.refreshCount, 1);
  for (int done = 1; done <= 5; ++done) {
    progress.taskProgress(done);  // the task signs a text between two turns
    window.Advance(199ms);
    EXPECT_EQ(progress.txtSignMessage, Signing(done - 1, 5)) << done;
    window.Advance(1ms);
    EXPECT_EQ(progress.txtSignMessage, Signing(done, 5)) << done;
    EXPECT_EQ(window.refreshCount, done + 1) << "each turn refreshes the window";
  }
  window.Advance(50ms);
  progress.taskFinished();  // at 1050 ms
  window.Advance(149ms);
  EXPECT_FALSE(window.closed);
  window.Advance(1ms);
  EXPECT_TRUE(window.closed);
  EXPECT_EQ(window.closedAt, 1200ms);
  EXPECT_EQ(progress.windowEvent(), WindowEventOK);
  EXPECT_EQ(progress.txtSignMessage, Signing(5, 5));
  EXPECT_EQ(window.runningTimers(), 0u);
}

TEST(Replug, CountdownReadsNinetyDownToOneAndTimesOutWithFour) {
  ReplugTokenWindowController replug;
  Shown shown(replug);
  kx::test::FakeWindow& window = shown.window;
  std::vector<std::string> texts;  // after each turn of the loop
  window.RunPosted();              // the first turn, as the window loads
  texts.push_back(replug.txtRemainTime);
  while (!window.closed && window.now() < 100s) {
    window.Advance(100ms);
    texts.push_back(replug.txtRemainTime);
  }

  EXPECT_EQ(replug.windowEvent(), WindowEventTimeout);
  EXPECT_TRUE(window.closed);
  EXPECT_FALSE(replug.keepUpdateView.load());
  // 900 turns of 100 ms each, the first as the window loads: the last, 89.9 s later, ends it.
  EXPECT_EQ(window.closedAt, 89900ms);
  ASSERT_EQ(texts.size(), 900u);
  // Ticks 1..9 read 90, then ten ticks per second down to 1; the last tick reads 0.
  for (std::size_t tick = 1; tick <= texts.size(); ++tick) {
    const int seconds = 90 - static_cast<int>(tick * 100 / 1000);
    ASSERT_EQ(texts[tick - 1], ReplugTokenWindowController::remainingText(static_cast<std::int32_t>(tick * 100)))
        << tick;
    ASSERT_NE(texts[tick - 1].find(" " + std::to_string(seconds) + " "), std::string::npos) << texts[tick - 1];
  }
  window.Advance(1s);  // the loop has stopped
  EXPECT_EQ(replug.RemainingSec.load(), ReplugTokenWindowController::kReplugTimeoutMs);
  EXPECT_EQ(window.runningTimers(), 0u);
}

// The countdown and the progress as a reader of each language writes them: no space after a
// full-width colon, the counter word Simplified Chinese uses for items.
TEST(Texts, CountdownAndProgressReadNaturallyInEveryLanguage) {
  struct Case {
    const char* language;
    const char* countdown;
    const char* progress;
  };
  const Case cases[] = {
      {"en", "Time remaining: 90 seconds", "Signed 3 of 7…"},
      {"zh-Hant", "剩餘時間：90 秒", "已完成簽章 3 / 7 筆…"},
      {"zh-Hans", "剩余时间：90 秒", "已完成签名 3 / 7 个…"},
  };
  for (const Case& c : cases) {
    kx::SetLanguageBundle(c.language);
    SignProgressWindowController progress(7);
    progress.taskProgress(3);
    EXPECT_EQ(ReplugTokenWindowController::remainingText(0), c.countdown) << c.language;
    EXPECT_EQ(progress.progressText(), c.progress) << c.language;
  }
  kx::SetLanguageBundle(std::nullopt);
}

TEST(Replug, StepsFollowTheWatcherAndTheTokenComingBackEndsTheLoop) {
  ReplugTokenWindowController replug;
  replug.tokenEvent = TokenEventWaitInsert;  // as LoadLib asks when no token is present
  Shown shown(replug);
  EXPECT_EQ(replug.txtRequestMessage, kx::LocalizedString("MESSAGE_REQUEST_EJECT_TOKEN"));
  shown.window.RunPosted();  // the first turn, as the window loads, follows the step already
  EXPECT_EQ(replug.txtRequestMessage, kx::LocalizedString("MESSAGE_REQUEST_INSERT_TOKEN"));
  struct Step {
    int event;
    const char* key;
    bool out, in;
  };
  for (const Step& s :
       {Step{0, "MESSAGE_REQUEST_EJECT_TOKEN", true, false}, Step{2, "MESSAGE_REQUEST_INSERT_TOKEN", false, true},
        Step{1, "MESSAGE_REQUEST_INSERT_TOKEN", false, true}}) {
    replug.tokenEvent = s.event;  // the watcher, between two turns
    shown.window.Advance(100ms);
    EXPECT_EQ(replug.txtRequestMessage, kx::LocalizedString(s.key)) << s.event;
    EXPECT_EQ(replug.ivPlugoutVisible, s.out) << s.event;
    EXPECT_EQ(replug.ivPluginVisible, s.in) << s.event;
  }
  replug.tokenEvent = TokenEventBack;
  shown.window.Advance(100ms);
  EXPECT_FALSE(replug.keepUpdateView.load());  // the caller's watcher stops
  // The next turn closes the window; the outcome stays 0 (the token came back).
  shown.window.Advance(100ms);
  EXPECT_TRUE(shown.window.closed);
  EXPECT_EQ(shown.window.closedAt, 500ms);
  EXPECT_EQ(replug.windowEvent(), WindowEventNone);
  EXPECT_EQ(shown.window.runningTimers(), 0u);
}

// The watcher on a thread of its own, the loop on the window's: they share only the atomics.
TEST(Replug, WatcherOnItsOwnThreadEndsTheLoop) {
  ReplugTokenWindowController replug;
  Shown shown(replug);
  std::thread watcher([&replug] {
    replug.tokenEvent.store(TokenEventRemoved);
    while (replug.RemainingSec.load() < 1000) std::this_thread::yield();
    replug.tokenEvent.store(TokenEventBack);
    while (replug.keepUpdateView.load()) std::this_thread::yield();
  });
  shown.window.RunPosted();
  while (!shown.window.closed && shown.window.now() < 90s) {
    shown.window.Advance(100ms);
    if (replug.RemainingSec.load() >= 1000) {
      // Time stands still until the watcher has seen the second pass.
      ASSERT_TRUE(kx::test::WaitUntil([&] { return replug.tokenEvent.load() == TokenEventBack; }));
    }
  }
  watcher.join();
  EXPECT_TRUE(shown.window.closed);
  EXPECT_EQ(replug.windowEvent(), WindowEventNone);
  EXPECT_EQ(shown.window.closedAt, 1100ms);  // RemainingSec 1000 at 900 ms; seen at 1000 ms
}

TEST(Replug, CancelGivesTwoAndStopsTheLoop) {
  ReplugTokenWindowController replug;
  Shown shown(replug);
  shown.window.Advance(1s);
  EXPECT_EQ(replug.RemainingSec.load(), 1100);  // the turn at load and one every 100 ms
  replug.doCancel();
  EXPECT_EQ(replug.windowEvent(), WindowEventCancel);
  EXPECT_TRUE(shown.window.closed);
  EXPECT_FALSE(replug.keepUpdateView.load());
  shown.window.Advance(1s);
  EXPECT_EQ(replug.RemainingSec.load(), 1100);
  EXPECT_EQ(shown.window.runningTimers(), 0u);
}

TEST(Replug, StopModalBeforeTheWindowShowsEndsTheNextShowing) {
  ReplugTokenWindowController replug;
  replug.stopModal();  // a watcher that saw the token before the window was up
  kx::test::FakeWindow window(replug);
  // The stop was requested with no window attached, so the controller has to remember it.
  // Attaching lets the close reach the window, and it takes effect when the posted work runs.
  replug.attachWindow(&window);
  window.RunPosted();
  replug.detachWindow();
  EXPECT_TRUE(window.closed);
}

// A dialog's timer is its showing's: it ends when the window is detached, also before its first
// turn has run, and no turn runs afterwards, whatever the background work does meanwhile.
TEST(DialogLoops, EndWithTheShowingThatStartedThem) {
  auto progress = [] { return std::make_unique<SignProgressWindowController>(5); };
  auto replug = [] { return std::make_unique<ReplugTokenWindowController>(); };
  // What a turn would change.
  auto progressSeen = [](TokenWindowController& c) {
    auto& dialog = dynamic_cast<SignProgressWindowController&>(c);
    dialog.taskProgress(3);  // the task goes on
    return dialog.txtSignMessage;
  };
  auto replugSeen = [](TokenWindowController& c) {
    auto& dialog = dynamic_cast<ReplugTokenWindowController&>(c);
    dialog.tokenEvent = TokenEventRemoved;  // the watcher goes on
    return dialog.txtRequestMessage + dialog.txtRemainTime + std::to_string(dialog.RemainingSec.load());
  };
  struct Case {
    const char* name;
    std::function<std::unique_ptr<TokenWindowController>()> make;
    std::function<std::string(TokenWindowController&)> seen;
    std::chrono::milliseconds shownFor;  // before the window is detached
  };
  const Case cases[] = {
      {"progress", progress, progressSeen, 1s},
      {"replug", replug, replugSeen, 1s},
      {"progress detached before its first turn", progress, progressSeen, 0ms},
      {"replug detached before its first turn", replug, replugSeen, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto controller = c.make();
    kx::test::FakeWindow window(*controller);
    controller->attachWindow(&window);
    controller->loadWindowIfNeeded();
    EXPECT_EQ(window.runningTimers(), 1u);
    if (c.shownFor > 0ms) window.Advance(c.shownFor);
    const int ticks = window.ticks;
    controller->detachWindow();
    EXPECT_EQ(window.runningTimers(), 0u);
    const std::string before = c.seen(*controller);
    window.Advance(1s);  // what was posted runs too
    EXPECT_EQ(c.seen(*controller), before);
    EXPECT_EQ(window.ticks, ticks);
    EXPECT_FALSE(window.closed);
  }
}

// ---- Texts -------------------------------------------------------------------------------------------

TEST(Texts, EveryLanguageHasEveryKeyWithText) {
  const auto english = kx::LanguageTableKeys("en");
  ASSERT_FALSE(english.empty());
  for (const auto name : kx::kLanguageNames) {
    EXPECT_EQ(kx::LanguageTableKeys(name), english) << name;
  }
  // Every key the dialogs, alerts and the menu use.
  const char* used[] = {"ERROR_MSG_TITLE",
                        "TEXT_OK",
                        "TEXT_CANCEL",
                        "IDS_OK_STRING",
                        "IDS_CANCEL_STRING",
                        "ERROR_MSG_PIN_INCORRECT",
                        "ERROR_MSG_PIN_LOCKED",
                        "ERROR_MSG_PIN_EMPTY",
                        "ERROR_MSG_PIN_LENGTH_INVALID",
                        "ERROR_MSG_PIN_SAME",
                        "ERROR_MSG_PIN_NOT_MATCH",
                        "IDS_INPUT_BMNUM",
                        "IDS_INPUT_TOKEN_PIN",
                        "IDS_NOT_PRESS_ME",
                        "IDS_BTN_CONFIRM",
                        "IDS_ERROR_WRONG_CLICK",
                        "IDS_ERROR_BMNUM",
                        "IDS_SELECT_CERT_TITLE",
                        "IDS_ISSUE_TO",
                        "IDS_SERIAL_NO",
                        "IDS_NOT_BEFORE",
                        "IDS_NOT_AFTER",
                        "IDS_ISSUER",
                        "IDS_CERT_EXPIRED",
                        "IDS_SELECT_CERT_PROMPT",
                        "MESSAGE_SIGNING",
                        "MESSAGE_REMAINING_SECONDS",
                        "MESSAGE_REQUESTED_BY",
                        "MESSAGE_REQUEST_EJECT_TOKEN",
                        "MESSAGE_REQUEST_INSERT_TOKEN",
                        "TEXT_ABOUT",
                        "TEXT_EXIT"};
  for (const auto name : kx::kLanguageNames) {
    kx::SetLanguageBundle(name);
    for (const char* key : used) EXPECT_NE(kx::LocalizedString(key), key) << name << " " << key;
    // "MESSAGE_SIGNING" takes two numbers, finished count first.
    const std::string signing = kx::FormatLocalized(kx::LocalizedString("MESSAGE_SIGNING"), {"3", "7"});
    EXPECT_LT(signing.find('3'), signing.find('7')) << name;
  }
  kx::SetLanguageBundle(std::nullopt);
}

TEST(Texts, LanguageBundleOverridesTheLaunchLanguageUntilRemoved) {
  kx::SetLaunchLanguage("en");
  const std::string english = kx::LocalizedString("TEXT_EXIT");
  kx::SetLanguageBundle("zh-Hans");
  EXPECT_EQ(kx::LocalizedString("TEXT_EXIT"), "退出");
  kx::SetLanguageBundle("xx");  // no such table: answers stay as they are
  EXPECT_EQ(kx::LocalizedString("TEXT_EXIT"), "退出");
  kx::SetLanguageBundle("en");
  EXPECT_EQ(kx::LocalizedString("TEXT_EXIT"), english);
  // Removing the bundle brings the launch language back into effect, and the next lines show that
  // a launch language set afterwards is used.
  kx::SetLanguageBundle(std::nullopt);
  kx::SetLaunchLanguage("zh-Hant");
  EXPECT_EQ(kx::LocalizedString("TEXT_EXIT"), "結束");
  EXPECT_EQ(kx::LocalizedString("NO_SUCH_KEY"), "NO_SUCH_KEY");
  // The launch language is shared state too, so it goes back to "en" for the tests that come
  // later.
  kx::SetLaunchLanguage("en");
}

TEST(Texts, RequestValuesAndSystemLocales) {
  // Case is ignored, but otherwise the whole value must match: a plain "en", another region or a
  // trailing blank gives an empty name, meaning that no language was recognised.
  for (const auto& [value, name] : std::vector<std::pair<std::string, std::string>>{{"en-us", "en"},
                                                                                    {"EN-US", "en"},
                                                                                    {"zh-tw", "zh-Hant"},
                                                                                    {"ZH-TW", "zh-Hant"},
                                                                                    {"zh-CN", "zh-Hans"},
                                                                                    {"zh-hk", ""},
                                                                                    {"en", ""},
                                                                                    {"", ""},
                                                                                    {"zh-tw ", ""}}) {
    EXPECT_EQ(kx::LanguageNameForRequest(value), name) << value;
  }
  // "%@" and "%d" take the values in order, "%%" becomes a single percent sign, and the unknown
  // "%x" stays as written without using up a value.
  EXPECT_EQ(kx::FormatLocalized("(%@) %@ %d%% %x", {"a", "b", "7"}), "(a) b 7% %x");
}

}  // namespace
