#pragma once
// The dialog host without a toolkit (the headless host used when there is no display), and the
// host that names the requesting page in every dialog it passes on.
#include <string>
#include <utility>

#include "ui/DialogHost.h"
#include "ui/TokenWindowController.h"

namespace kx {

// No display: every dialog ends at once as if its window had been closed without confirming
// (outcome 0; the progress dialog keeps what its task set) and alerts go to the log.
class HeadlessDialogHost final : public DialogHost {
 public:
  std::int32_t ShowWindowWithController(TokenWindowController& controller) override;
  void ShowAlert(Alert alert) override;
};

// Passes every dialog and alert on to `inner`, each dialog first told the host name of the page
// that asks (TokenWindowController::requestingHost). One per request.
class RequestingPageDialogHost final : public DialogHost {
 public:
  RequestingPageDialogHost(DialogHost& inner, std::string pageHost) : mInner(inner), mPageHost(std::move(pageHost)) {}
  std::int32_t ShowWindowWithController(TokenWindowController& controller) override;
  void ShowAlert(Alert alert) override { mInner.ShowAlert(alert); }

 private:
  DialogHost& mInner;
  std::string mPageHost;
};

}  // namespace kx
