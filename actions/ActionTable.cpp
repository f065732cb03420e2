/*
 * Maps action names to handlers, shapes the parameters each handler gets, and runs it. A request's
 * path is lookup by FindAction, parameter building by HandlerParameters, then Actions::Run, which
 * waits for a pending sign task, wraps the dialog host with the page's host name and brackets the
 * handler between BeginRequestOf and EndRequest on the shared token session. The rows are
 * constant; what changes between requests is the session and the dialog host pointer.
 */
#include "actions/ActionTable.h"

#include "actions/CardActions.h"
#include "actions/CertificateActions.h"
#include "actions/EncryptionActions.h"
#include "actions/EnrolmentActions.h"
#include "actions/LanguageActions.h"
#include "actions/LibraryActions.h"
#include "actions/ServiceActions.h"
#include "actions/ShowGrdAction.h"
#include "actions/SignActions.h"
#include "actions/TokenSession.h"
#include "base/Text.h"
#include "ui/DialogHosts.h"

namespace kx {
namespace {

using R = DataRule;

// One row per action: name as pages send it, what "data" means, handler.
// Rows whose handler is still null answer 501.
constexpr ActionEntry kActions[] = {
    {"GetAPIVersion", R::NotPassed, &action_get_version},
    {"LoadLib", R::Required, &action_load_library},
    {"SetLanguage", R::Required, &action_set_language},
    {"CheckPassword", R::PassedIfPresent, &action_login_token},
    {"SetPassword", R::PassedIfPresent, &action_change_pin},
    {"getCardSN", R::NotPassed, &action_get_eoi_serial_number},
    {"setCardSN", R::Required, &action_set_eoi_serial_number},
    {"makeCard", R::Required, &action_make_card},
    {"MakeRequestCertB64", R::NotPassed, &action_create_csr},
    {"LoadCertB64", R::Required, &action_import_cert},
    {"GetCertSN", R::NotPassed, &action_get_cert_serial_number},
    {"getSID", R::NotPassed, &action_get_sid},
    {"Sign", R::SignOptions, &action_sign},
    {"SignPKCS7", R::SignOptions, &action_sign_pkcs7},
    {"Close", R::NotPassed, &action_close},
    {"EncryptPin", R::Required, &action_encrypt_pin},
    {"ExchangeKey", R::Required, &action_exchange_key},
    {"Encrypt", R::Required, &action_encrypt},
    {"Decrypt", R::Required, &action_decrypt},
    {"EncryptPinByPubkey", R::Required, &action_encrypt_pin_by_pubkey},
    {"ShowGR", R::NotPassed, &action_show_grd},
    {"selectCertificateBySerialNum", R::Required, &action_get_certificate_by_SN},
    {"selectCertificateByCN", R::Required, &action_get_certificate_by_CN},
    {"createPKCS10", R::Required, &action_create_PKCS10},
    {"installCert", R::Required, &action_install_cert},
    {"GetMatchedCN", R::Required, &action_get_matched_commonname},
    {"GetDiffCertByCN", R::Required, &action_GetDiffCertByCN},
};

}  // namespace

std::span<const ActionEntry> DefaultActionTable() { return kActions; }

// Linear scan where the first match wins, so a later row differing only in letter case would never
// be reached. The pointer refers into the table's own storage and is valid only as long as that
// is.
const ActionEntry* FindAction(std::span<const ActionEntry> table, std::string_view name) {
  for (const auto& entry : table) {
    if (EqualsIgnoringCase(entry.name, name)) return &entry;
  }
  return nullptr;
}

// PassedIfPresent is left out, so a handler such as CheckPassword's must cope with null
// parameters.
bool ActionRequiresData(const ActionEntry& entry) {
  return entry.data == DataRule::Required || entry.data == DataRule::SignOptions;
}

bool ActionRequiresData(std::span<const ActionEntry> table, std::string_view name) {
  const auto* entry = FindAction(table, name);
  return entry != nullptr && ActionRequiresData(*entry);
}

const nlohmann::json& HandlerParameters(const ActionEntry& entry, const nlohmann::json& request,
                                        nlohmann::json& built) {
  // Clears what an earlier use left behind and doubles as the null that is returned by reference.
  // `built` must not be the same object as `request`, which would be wiped here.
  built = nullptr;
  // On a request that is not a JSON object, find gives end(), so "data" then counts as absent.
  const auto data = request.find("data");
  switch (entry.data) {
    case DataRule::NotPassed:
      return built;
    case DataRule::Required:
    case DataRule::PassedIfPresent:
      // Both arms are lvalues, so the reference reaches the original value and no temporary is
      // made.
      return data != request.end() ? *data : built;
    case DataRule::SignOptions: {
      built = nlohmann::json::object();
      // For example, {"commonName":"A","other":1,"data":"x"} becomes
      // {"commonName":"A","data":"x"}: unlisted keys are dropped, absent ones are not added.
      for (auto key : kSignOptionKeys) {
        const auto option = request.find(std::string(key));
        if (option != request.end()) built[std::string(key)] = *option;
      }
      // The "data" key is set even when the request lacks it, then as null.
      built["data"] = data != request.end() ? *data : nlohmann::json(nullptr);
      return built;
    }
  }
  return built;
}

Actions::Actions(TokenSession& session, std::span<const ActionEntry> table, DialogHost* dialogs)
    : mSession(session), mTable(table), mDialogs(dialogs) {}

void Actions::SetDialogs(DialogHost* dialogs) { mDialogs = dialogs; }

ActionOutcome Actions::Run(const ActionEntry& entry, std::string_view action, const nlohmann::json& params,
                           const RequestingPage& page) {
  // Checked first, so an unserved action neither waits for the sign task nor switches the
  // session's site.
  if (entry.handler == nullptr) {
    ActionOutcome unserved;
    unserved.status = 501;
    return unserved;
  }
  // A sign task the user cancelled finishes its text before any action touches the token again.
  mSession.WaitForSignTask();
  static HeadlessDialogHost headless;
  RequestingPageDialogHost dialogs(mDialogs != nullptr ? *mDialogs : headless, std::string(page.host));
  // However the handler ends (an exception included), what was set aside for another site comes back.
  struct SiteScope {
    TokenSession& session;
    // If this call throws, the destructor does not run, so EndRequest only follows a
    // BeginRequestOf that returned.
    SiteScope(TokenSession& s, std::string_view site) : session(s) { session.BeginRequestOf(site); }
    ~SiteScope() {
      // An exception leaving a destructor would end the process.
      try {
        session.EndRequest();
      } catch (...) {  // copying a site's name failed to allocate: nothing else to do here
      }
    }
    SiteScope(const SiteScope&) = delete;
    SiteScope& operator=(const SiteScope&) = delete;
  } scope(mSession, page.site);
  // The outcome is built before `scope` ends the request, and `scope` goes before `dialogs`. The
  // ActionRequest is a temporary holding references, so a handler must not keep it after
  // returning.
  return entry.handler(mSession, ActionRequest{action, params, dialogs, page});
}

// Status stays 200, so the refusal travels as code and message, not as a status page.
ActionOutcome action_forbidden_URL() {
  ActionOutcome outcome;
  outcome.code = kUrlForbidden;
  outcome.message = "URL is forbidden!";
  return outcome;
}

}  // namespace kx
