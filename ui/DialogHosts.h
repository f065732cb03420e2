#pragma once
// The dialog host without a toolkit (the headless host used when there is no display), and the
// host that names the requesting page in every dialog it passes on.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "ui/DialogHost.h"
#include "ui/SiteRefusals.h"
#include "ui/TokenWindowController.h"

namespace kx {

// No display: every dialog ends at once as if its window had been closed without confirming
// (outcome 0; the progress dialog keeps what its task set), with no window, so no dialog loop
// runs; alerts go to the log.
class HeadlessDialogHost final : public DialogHost {
 public:
  std::int32_t ShowWindowWithController(TokenWindowController& controller) override;
  void ShowAlert(Alert alert) override;
};

// Where the part of a shown origin ("sign.bank.com.tw", "https://a.bank.example:8443") that must
// never be cut when a long host is shortened begins: the dot before its registrable domain
// ("bank.com.tw", under the public suffix list), or the whole text for an address, a single-label
// name or a host that is a public suffix. The port, when shown, belongs to that part.
std::size_t RegistrableDomainStart(std::string_view shownOrigin);

// The page a request's dialogs act for.
struct DialogPage {
  std::string shown;       // its origin as a person reads it (TokenWindowController::requestingHost)
  bool notSecure = false;  // it came over plain http
  std::string site;        // whose cancels are counted and who may be refused
  SiteRefusals* refusals = nullptr;
  std::function<bool()> gone;  // true once the page's connection has closed (null: never)
};

// Passes every dialog and alert on to `inner`, each dialog first told the page that asks. A
// dialog of a page whose connection has closed, or of a refused site, is not shown: it ends at
// once as cancelled. Cancels are counted per site, and the dialog after three of them within a
// minute offers to refuse the site (SiteRefusals). One per request.
class RequestingPageDialogHost final : public DialogHost {
 public:
  RequestingPageDialogHost(DialogHost& inner, DialogPage page) : mInner(inner), mPage(std::move(page)) {}
  std::int32_t ShowWindowWithController(TokenWindowController& controller) override;
  // Every alert names the page, as the dialogs do.
  void ShowAlert(Alert alert) override { mInner.ShowAlertFor(alert, mPage.shown, mPage.notSecure); }

 private:
  DialogHost& mInner;
  DialogPage mPage;
};

}  // namespace kx
