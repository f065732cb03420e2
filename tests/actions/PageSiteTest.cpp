// The PIN cache and the login belong to the site that made them: requests of two sites on one
// token session, the dialogs naming the page that asks, and what LoadLib and Close end.
#include "SignActionsFixture.h"
#include "ui/DialogHost.h"

namespace kx::test {
namespace {

using nlohmann::json;

constexpr const char* kBankWww = "https://www.bank.example/sign";
constexpr const char* kBankSign = "https://sign.bank.example/pay";  // the same site
constexpr const char* kOtherBank = "https://portal.other-bank.example/";

class PageSites : public SignActions {
 protected:
  void SetUp() override {
    DeploymentSettings settings;
    settings.modules["eToken"] = module;
    settings.allowedRefererHosts = {"www.bank.example", "sign.bank.example", "portal.other-bank.example", "localhost",
                                    "http://intranet.example"};
    service = std::make_unique<ActionHarness>(settings, &host);
    ASSERT_EQ(From(kBankWww, {{"action", "LoadLib"}, {"data", {{"model", "eToken"}}}}).code(), "0");
  }

  Answer From(const char* page, const json& body) {
    Answer answer;
    static_cast<ActionAnswer&>(answer) = service->SendBody(body.dump(), page);
    return answer;
  }
  Answer SignFrom(const char* page, bool cache) {
    return From(page,
                {{"action", "Sign"}, {"data", {"text"}}, {"commonName", Alice().commonName}, {"PWDCache", cache}});
  }
  Answer CheckPasswordFrom(const char* page) {
    return From(page, {{"action", "CheckPassword"}, {"data", {{"password", Pin()}}}});
  }
  // installCert needs a login made by CheckPassword; a text that is no certificate fails after it.
  Answer InstallCertFrom(const char* page) {
    return From(page, {{"action", "installCert"}, {"data", {{"certificate", "not a certificate"}}}});
  }
  // The login dialog: records the host it names, then types `pin`.
  ScriptedDialogHost::Step TypePinNoting(std::string pin) {
    return [this, pin](TokenWindowController& controller) {
      named.push_back(controller.requestingHost());
      TypePin(pin)(controller);
    };
  }

  std::vector<std::string> named;  // the host each dialog named
  std::string module = kSoftHsmModule;
};

// The same on the fault module, which counts the token calls and can make the token refuse a PIN.
class PageSitesOnFaultModule : public PageSites {
 protected:
  void SetUp() override {
    module = FaultModulePath();
    PageSites::SetUp();
  }
  // The C_Login calls since the last ClearCalls, with the token's answers.
  std::vector<std::string> Logins() const {
    std::vector<std::string> logins;
    for (const std::string& call : fault.Calls()) {
      if (call.rfind("C_Login ", 0) == 0) logins.push_back(call);
    }
    return logins;
  }
  Answer SetPasswordFrom(const char* page, const std::string& oldPin, const std::string& newPin) {
    return From(page, {{"action", "SetPassword"}, {"data", {{"old_password", oldPin}, {"new_password", newPin}}}});
  }
  Answer SetCardSnFrom(const char* page) {
    return From(page, {{"action", "setCardSN"}, {"data", {{"serial_number", "CARD-0042"}}}});
  }

  FaultSession fault;
};

// A change of PIN, by any site, ends every site's login and cached PIN: no request of the site
// that logged in before tries the old PIN again by itself.
TEST_F(PageSitesOnFaultModule, PinChangeEndsEverySitesLoginAndCache) {
  constexpr const char* kNewPin = "246810";
  host.Then(TypePin(Pin()));
  ASSERT_EQ(SignFrom(kBankWww, true).code(), "0");
  ASSERT_EQ(CheckPasswordFrom(kBankWww).code(), "0");
  ASSERT_EQ(SetPasswordFrom(kOtherBank, Pin(), kNewPin).code(), "0");
  fault.ClearCalls();

  EXPECT_EQ(From(kBankWww, {{"action", "GetAPIVersion"}}).code(), "0");
  EXPECT_EQ(SetCardSnFrom(kBankWww).code(), "0x101");
  EXPECT_EQ(SetCardSnFrom(kBankWww).code(), "0x101");
  EXPECT_EQ(From(kBankWww, {{"action", "createPKCS10"}, {"data", {{"commonName", "Alice"}}}}).code(), "0x101");
  host.Then(Cancel());
  EXPECT_EQ(SignFrom(kBankWww, true).code(), "0x1") << "the cached PIN is gone: the dialog asks";
  EXPECT_EQ(Logins(), std::vector<std::string>{}) << "no PIN was tried that nobody typed";

  ASSERT_EQ(SetPasswordFrom(kOtherBank, kNewPin, Pin()).code(), "0");
}

// A stored PIN the token refuses is wiped at once and never tried again; an action that needs no
// login makes none.
TEST_F(PageSitesOnFaultModule, StoredPinIsTriedOnceAndOnlyForActionsOnTheToken) {
  ASSERT_EQ(CheckPasswordFrom(kBankWww).code(), "0");
  EXPECT_EQ(From(kOtherBank, {{"action", "GetAPIVersion"}}).code(), "0");  // the token is logged out for it
  fault.ClearCalls();
  EXPECT_EQ(From(kBankWww, {{"action", "GetAPIVersion"}}).code(), "0");
  EXPECT_EQ(
      From(kBankWww, {{"action", "Encrypt"}, {"data", {{"key", "0123456789ABCDEF"}, {"source_data", "x"}}}}).code(),
      "0");
  EXPECT_EQ(Logins(), std::vector<std::string>{}) << "actions that need no login resume none";

  // The PIN was changed elsewhere: the token refuses the stored one.
  fault.SetRules("C_Login=0xA0");
  EXPECT_NE(SetCardSnFrom(kBankWww).code(), "0");
  EXPECT_EQ(SetCardSnFrom(kBankWww).code(), "0x101");
  EXPECT_EQ(From(kBankWww, {{"action", "installCert"}, {"data", {{"certificate", "x"}}}}).code(), "0x101");
  EXPECT_EQ(Logins(), std::vector<std::string>{"C_Login user=1 -> 0xA0"});
  EXPECT_FALSE(service->session.loggedIn());
  EXPECT_TRUE(service->session.loginPin().empty());
}

// Each port of this computer may be another program's page: a login made on one serves no other.
TEST_F(PageSites, EachLoopbackPortIsASiteOfItsOwn) {
  ASSERT_EQ(CheckPasswordFrom("http://localhost:8000/").code(), "0");
  EXPECT_EQ(InstallCertFrom("http://localhost:9999/").code(), "0x101");
  EXPECT_EQ(InstallCertFrom("https://localhost/").code(), "0x101");
  EXPECT_NE(InstallCertFrom("http://localhost:8000/").code(), "0x101");
}

// Plain http pages are served only where the allowed entry says "http://", and each dialog names
// such a page by scheme, host and port, as not secure.
TEST_F(PageSites, PlainHttpPagesOnlyWhereAllowedAndNamedAsNotSecure) {
  EXPECT_EQ(SignFrom("http://www.bank.example/sign", false).code(), "0x1001");
  EXPECT_EQ(SignFrom("http://www.bank.example:8443/sign", false).code(), "0x1001");
  std::vector<std::pair<std::string, bool>> seen;
  const auto note = [&](TokenWindowController& controller) {
    seen.emplace_back(controller.requestingHost(), controller.requestingPageNotSecure());
    Cancel()(controller);
  };
  host.Then(note).Then(note).Then(note);
  EXPECT_EQ(SignFrom("http://intranet.example:8080/app", false).code(), "0x1");
  EXPECT_EQ(SignFrom("https://www.bank.example:8443/sign", false).code(), "0x1");
  EXPECT_EQ(SignFrom("https://www.bank.example/sign", false).code(), "0x1");
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"http://intranet.example:8080", true},
                                                             {"https://www.bank.example:8443", false},
                                                             {"www.bank.example", false}}));
}

// After three dialogs of one site cancelled within a minute, the next dialog of that site offers
// to refuse it; a refused site is answered as cancelled at once, with no dialog, until allowed again.
TEST_F(PageSites, ASiteWhoseDialogsKeepBeingCancelledMayBeRefused) {
  std::vector<bool> offered;
  const auto cancel = [&](TokenWindowController& controller) {
    offered.push_back(controller.offersRefuseSite());
    Cancel()(controller);
  };
  host.Then(cancel).Then(cancel).Then(cancel).Then(cancel);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SignFrom(kOtherBank, false).code(), "0x1");
  EXPECT_EQ(SignFrom(kBankWww, false).code(), "0x1");
  EXPECT_EQ(offered, (std::vector<bool>{false, false, false, false})) << "another site's count is its own";

  host.Then([&](TokenWindowController& controller) {
    offered.push_back(controller.offersRefuseSite());
    controller.chooseRefuseSite();
    Cancel()(controller);
  });
  EXPECT_EQ(SignFrom(kOtherBank, false).code(), "0x1");
  EXPECT_TRUE(offered.back()) << "the fourth dialog offers the refusal";

  const std::size_t shown = host.shown.size();
  EXPECT_EQ(From(kOtherBank, {{"action", "GetAPIVersion"}}).code(), "0x1");
  EXPECT_EQ(SignFrom(kOtherBank, false).code(), "0x1");
  EXPECT_EQ(host.shown.size(), shown) << "a refused site opens no dialog";
  EXPECT_EQ(From(kBankWww, {{"action", "GetAPIVersion"}}).code(), "0");
  EXPECT_EQ(service->actions.refusals().Refused(), std::vector<std::string>{"https://other-bank.example"});

  service->actions.refusals().Allow("https://other-bank.example");
  EXPECT_EQ(From(kOtherBank, {{"action", "GetAPIVersion"}}).code(), "0");
}

// The keypad of one site changes no login: neither its own nor another site's.
TEST_F(PageSites, KeypadChangesNoLogin) {
  ASSERT_EQ(CheckPasswordFrom(kBankWww).code(), "0");
  host.Then(Cancel());
  EXPECT_EQ(From(kOtherBank, {{"action", "ShowGR"}}).code(), "0x1");
  EXPECT_NE(InstallCertFrom(kBankWww).code(), "0x101") << "the bank's login outlived the other site's keypad";
  host.Then(Cancel());
  EXPECT_EQ(From(kBankWww, {{"action", "ShowGR"}}).code(), "0x1");
  EXPECT_NE(InstallCertFrom(kBankWww).code(), "0x101") << "and its own";
  EXPECT_TRUE(service->session.loggedIn());
}

TEST_F(PageSites, CachedPinServesOnlyTheSiteThatCachedIt) {
  host.Then(TypePinNoting(Pin()));
  ASSERT_EQ(SignFrom(kBankWww, true).code(), "0");
  EXPECT_EQ(SignFrom(kBankSign, true).code(), "0") << "another host of the same site";
  EXPECT_EQ(host.shown.size(), 1u);

  // Another bank goes through the dialog as if nothing were cached; cancelling there, or asking
  // without the cache, leaves the first bank's cache alone.
  host.Then(Cancel());
  EXPECT_EQ(SignFrom(kOtherBank, true).code(), "0x1");
  EXPECT_EQ(host.shown.size(), 2u);
  host.Then(Cancel());
  EXPECT_EQ(SignFrom(kOtherBank, false).code(), "0x1");
  EXPECT_EQ(SignFrom(kBankWww, true).code(), "0");
  EXPECT_EQ(host.shown.size(), 3u) << "the bank's cache survived the other site's requests";

  // The other bank logs in itself (without caching): the first bank's cache ends.
  host.Then(TypePinNoting(Pin()));
  EXPECT_EQ(SignFrom(kOtherBank, false).code(), "0");
  host.Then(TypePinNoting(Pin()));
  EXPECT_EQ(SignFrom(kBankWww, true).code(), "0");
  EXPECT_EQ(host.shown.size(), 5u);
  EXPECT_EQ(named, (std::vector<std::string>{"www.bank.example", "portal.other-bank.example", "www.bank.example"}));
}

TEST_F(PageSites, LoginOfCheckPasswordServesOnlyItsSite) {
  ASSERT_EQ(CheckPasswordFrom(kBankWww).code(), "0");
  const Answer other = InstallCertFrom(kOtherBank);
  EXPECT_EQ(other.code(), "0x101") << "answered as when nobody is logged in";
  EXPECT_NE(InstallCertFrom(kBankSign).code(), "0x101") << "the bank's login serves its other host";

  // The token itself is not logged in for the other bank: a wrong PIN typed there is refused.
  host.Then(TypePin("999999")).Then(Cancel());
  EXPECT_EQ(SignFrom(kOtherBank, false).code(), "0x1");
  EXPECT_EQ(host.alerts, std::vector<Alert>{Alert::PinCountLow}) << "SoftHSM counts the wrong PIN";

  // The other bank's failed login did not end the bank's: its next action logs in as before.
  EXPECT_NE(InstallCertFrom(kBankWww).code(), "0x101");
  host.Then(Cancel());
  EXPECT_EQ(SignFrom(kOtherBank, false).code(), "0x1") << "still not logged in for the other bank";

  // A login of the other bank's own takes the login over.
  ASSERT_EQ(CheckPasswordFrom(kOtherBank).code(), "0");
  EXPECT_NE(InstallCertFrom(kOtherBank).code(), "0x101");
  EXPECT_EQ(InstallCertFrom(kBankWww).code(), "0x101");
}

TEST_F(PageSites, LoadLibAndCloseEndTheLoginAndTheCache) {
  for (const char* ending : {"LoadLib", "Close"}) {
    SCOPED_TRACE(ending);
    ASSERT_EQ(CheckPasswordFrom(kBankWww).code(), "0");
    host.Then(TypePin(Pin()));
    ASSERT_EQ(SignFrom(kBankWww, true).code(), "0");
    const json body = std::string(ending) == "LoadLib" ? json{{"action", "LoadLib"}, {"data", {{"model", "eToken"}}}}
                                                       : json{{"action", "Close"}};
    ASSERT_EQ(From(kBankWww, body).code(), "0");
    EXPECT_FALSE(service->session.loggedIn());
    EXPECT_TRUE(service->session.loginPin().empty());
    EXPECT_TRUE(service->session.cachedPin().empty());
    ASSERT_EQ(From(kBankWww, {{"action", "LoadLib"}, {"data", {{"model", "eToken"}}}}).code(), "0");
    EXPECT_EQ(InstallCertFrom(kBankWww).code(), "0x101");
    const std::size_t before = host.shown.size();
    host.Then(Cancel());
    EXPECT_EQ(SignFrom(kBankWww, true).code(), "0x1");
    EXPECT_EQ(host.shown.size(), before + 1) << "the cached PIN is gone";
  }
}

}  // namespace
}  // namespace kx::test
