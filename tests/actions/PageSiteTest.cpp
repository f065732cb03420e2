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
    settings.modules["eToken"] = kSoftHsmModule;
    settings.allowedRefererHosts = {"www.bank.example", "sign.bank.example", "portal.other-bank.example"};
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
};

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
  EXPECT_EQ(host.alerts, std::vector<Alert>{Alert::PasswordIncorrect});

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
    EXPECT_FALSE(service->session.isLogin);
    EXPECT_TRUE(service->session.tokenPIN.empty());
    EXPECT_TRUE(service->session.cacheTokenPIN.empty());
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
