#include "actions/ActionTable.h"

#include "actions/AuditTrail.h"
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

using L = LoginUse;

using A = Audit;

// One row per action: name as pages send it, what "data" means, handler, whether it works on the
// site's login, whether it leaves a line in the audit trail. Rows whose handler is still null answer 501. The actions
// that log in or out themselves (CheckPassword, SetPassword, LoadLib, Close) and those that never touch the token need
// no login made again for them.
constexpr ActionEntry kActions[] = {
    {"GetAPIVersion", R::NotPassed, &action_get_version, L::None},
    {"LoadLib", R::Required, &action_load_library, L::None, A::Yes},
    {"SetLanguage", R::Required, &action_set_language, L::None},
    {"CheckPassword", R::PassedIfPresent, &action_login_token, L::None, A::Yes},
    {"SetPassword", R::PassedIfPresent, &action_change_pin, L::None, A::Yes},
    {"getCardSN", R::NotPassed, &action_get_eoi_serial_number, L::OnToken},
    {"setCardSN", R::Required, &action_set_eoi_serial_number, L::OnToken, A::Yes},
    {"makeCard", R::Required, &action_make_card, L::OnToken, A::Yes},
    {"MakeRequestCertB64", R::NotPassed, &action_create_csr, L::OnToken, A::Yes},
    {"LoadCertB64", R::Required, &action_import_cert, L::OnToken, A::Yes},
    {"GetCertSN", R::NotPassed, &action_get_cert_serial_number, L::OnToken},
    {"getSID", R::NotPassed, &action_get_sid, L::OnToken},
    {"Sign", R::SignOptions, &action_sign, L::OnToken, A::Yes},
    {"SignPKCS7", R::SignOptions, &action_sign_pkcs7, L::OnToken, A::Yes},
    {"Close", R::NotPassed, &action_close, L::None},
    {"EncryptPin", R::Required, &action_encrypt_pin, L::None},
    {"ExchangeKey", R::Required, &action_exchange_key, L::None},
    {"Encrypt", R::Required, &action_encrypt, L::None},
    {"Decrypt", R::Required, &action_decrypt, L::None},
    {"EncryptPinByPubkey", R::Required, &action_encrypt_pin_by_pubkey, L::None},
    {"ShowGR", R::NotPassed, &action_show_grd, L::None},
    {"selectCertificateBySerialNum", R::Required, &action_get_certificate_by_SN, L::OnToken},
    {"selectCertificateByCN", R::Required, &action_get_certificate_by_CN, L::OnToken},
    {"createPKCS10", R::Required, &action_create_PKCS10, L::OnToken, A::Yes},
    {"installCert", R::Required, &action_install_cert, L::OnToken, A::Yes},
    {"GetMatchedCN", R::Required, &action_get_matched_commonname, L::OnToken},
    {"GetDiffCertByCN", R::Required, &action_GetDiffCertByCN, L::OnToken},
    {"Authenticate", R::SignOptions, &action_authenticate, L::OnToken, A::Yes},
    {"SignDigest", R::SignOptions, &action_sign_digest, L::OnToken, A::Yes},
    {"GetAgentInfo", R::NotPassed, &action_get_agent_info, L::None},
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
  if (entry.handler == nullptr) {
    ActionOutcome unserved;
    unserved.status = 501;
    return unserved;
  }
  if (mRefusals->IsRefused(page.site)) {
    // The person refused this site until the agent restarts: answered as a cancelled dialog.
    ActionOutcome refused;
    refused.code = kCancelled;
    return refused;
  }
  // A sign task the user cancelled finishes its text before any action touches the token again.
  mSession.WaitForSignTask();
  static HeadlessDialogHost headless;
  RequestingPageDialogHost dialogs(
      mDialogs != nullptr ? *mDialogs : headless,
      DialogPage{std::string(page.host), page.notSecure, std::string(page.site), mRefusals, page.gone});
  // However the handler ends (an exception included), what was set aside for another site comes back.
  struct SiteScope {
    TokenSession& session;
    SiteScope(TokenSession& s, std::string_view site, bool resumeLogin) : session(s) {
      session.BeginRequestOf(site, resumeLogin);
    }
    ~SiteScope() {
      try {
        session.EndRequest();
      } catch (...) {  // copying a site's name failed to allocate: nothing else to do here
      }
    }
    SiteScope(const SiteScope&) = delete;
    SiteScope& operator=(const SiteScope&) = delete;
  } scope(mSession, page.site, entry.login == LoginUse::OnToken);
  ActionOutcome outcome = entry.handler(mSession, ActionRequest{action, params, dialogs, page});
  if (entry.audit == Audit::Yes) WriteAuditLine(entry.name, page.origin, outcome);
  return outcome;
}

// Status stays 200, so the refusal travels as code and message, not as a status page.
ActionOutcome action_forbidden_URL() {
  ActionOutcome outcome;
  outcome.code = kUrlForbidden;
  outcome.message = "URL is forbidden!";
  return outcome;
}

}  // namespace kx
