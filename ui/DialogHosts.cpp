#include "ui/DialogHosts.h"

#include "base/PageSite.h"
#include "base/ServiceLog.h"
#include "ui/Localization.h"

namespace kx {

std::size_t RegistrableDomainStart(std::string_view shown) {
  const bool withScheme = shown.find("//") != std::string_view::npos;
  const auto page = ParsePageAddress(withScheme ? std::string(shown) : "https://" + std::string(shown));
  if (!page || IsIpAddressHost(page->host)) return 0;
  const std::string site = SiteOf(*page);
  const std::size_t slashes = site.find("//");
  std::string domain = slashes == std::string::npos ? site : site.substr(slashes + 2);
  if (const std::size_t colon = domain.rfind(':'); colon != std::string::npos && domain.front() != '[')
    domain.resize(colon);  // a loopback site keeps its port
  // The domain as it stands in the shown text (which keeps the letter case the page gave).
  const std::size_t hostStart = withScheme ? shown.find("//") + 2 : 0;
  std::size_t hostEnd = shown.find(':', hostStart);
  if (hostEnd == std::string_view::npos || shown[hostStart] == '[') hostEnd = shown.size();
  const std::size_t hostLength = hostEnd - hostStart;
  if (domain.empty() || domain.size() >= hostLength) return 0;
  return hostEnd - domain.size() - 1;  // the dot before it
}

std::string_view AlertTextKey(Alert alert) {
  switch (alert) {
    case Alert::PasswordIncorrect:
      return "ERROR_MSG_PIN_INCORRECT";
    case Alert::TokenLocked:
      return "ERROR_MSG_PIN_LOCKED";
    case Alert::EnterPinEmpty:
      return "ERROR_MSG_PIN_EMPTY";
    case Alert::PasswordLengthInvalid:
      return "ERROR_MSG_PIN_LENGTH_INVALID";
    case Alert::PasswordSame:
      return "ERROR_MSG_PIN_SAME";
    case Alert::PasswordNotMatch:
      return "ERROR_MSG_PIN_NOT_MATCH";
    case Alert::PinCountLow:
      return "ERROR_MSG_PIN_COUNT_LOW";
    case Alert::PinFinalTry:
      return "ERROR_MSG_PIN_FINAL_TRY";
  }
  return "ERROR_MSG_TITLE";
}

std::int32_t HeadlessDialogHost::ShowWindowWithController(TokenWindowController& controller) {
  ServiceLog(LOG_INFO, "No display: %s not shown, answered as closed", controller.windowNibName().c_str());
  controller.beginShowing();
  controller.windowWillClose();
  return controller.windowEvent();
}

namespace {

// A dialog that is not shown ends as its cancel button would end it.
std::int32_t EndUnshown(TokenWindowController& controller) {
  controller.beginShowing();
  controller.setWindowEvent(WindowEventCancel);
  controller.windowWillClose();
  return controller.windowEvent();
}

}  // namespace

std::int32_t RequestingPageDialogHost::ShowWindowWithController(TokenWindowController& controller) {
  if (mPage.gone && mPage.gone()) {
    ServiceLog(LOG_INFO, "The page that asked has gone: %s not shown", controller.windowNibName().c_str());
    return EndUnshown(controller);
  }
  if (mPage.refusals != nullptr && mPage.refusals->IsRefused(mPage.site)) {
    ServiceLog(LOG_INFO, "%s not shown: the site is refused until the agent restarts",
               controller.windowNibName().c_str());
    return EndUnshown(controller);
  }
  controller.setRequestingHost(mPage.shown, mPage.notSecure);
  controller.setOffersRefuseSite(mPage.refusals != nullptr && mPage.refusals->OffersRefusal(mPage.site));
  const std::int32_t event = mInner.ShowWindowWithController(controller);
  if (mPage.refusals != nullptr) {
    if (controller.refuseSiteChosen()) {
      ServiceLog(LOG_INFO, "The person refused the site %s until the agent restarts", mPage.site.c_str());
      mPage.refusals->Refuse(mPage.site);
    } else if (const std::int32_t ended = controller.windowEvent();
               ended == WindowEventCancel || ended == WindowEventNone) {  // cancelled, or closed
      mPage.refusals->NoteCancelled(mPage.site);
    }
  }
  return event;
}

void HeadlessDialogHost::ShowAlert(Alert alert) {
  ServiceLog(LOG_ERR, "%s: %s", LocalizedString("ERROR_MSG_TITLE").c_str(),
             LocalizedString(AlertTextKey(alert)).c_str());
}

}  // namespace kx
