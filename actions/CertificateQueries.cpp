// Matched and differing certificate queries: GetMatchedCN searches every token of every listed
// model and answers the common names of the certificates that pass the filters; GetDiffCertByCN
// does the same on the current session for the certificates whose common name differs from a
// given one. Both run on the action thread and open no dialog.
//
// Names in the inventory are UTF-8 (CertificateActions.cpp); a subject search text is put into the
// same form, so a search in Chinese characters finds the escaped characters of a subject text.
#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "actions/CertificateActions.h"
#include "actions/CertificateSupport.h"
#include "actions/LibraryActions.h"
#include "actions/Parameters.h"
#include "actions/TokenModels.h"
#include "actions/TokenSession.h"
#include "crypto/TokenObject.h"

namespace {

using kx::TokenSession;

using kx::Field;
using kx::ResultCode;

constexpr const char* kMatchedName =
    "-[OrbWebSocket(ActionImplement) action_get_matched_commonname:ParameterJSON:ResponseData:]";
constexpr const char* kDiffName = "-[OrbWebSocket(ActionImplement) action_GetDiffCertByCN:ParameterJSON:ResponseData:]";
constexpr const char* kNothingQualifies = "Can't find any certificate meets the criteria";
// Search texts must be shorter than this many characters.
constexpr std::size_t kMaxSearchChars = 128;
constexpr std::string_view kModelSeparator = "||";

// The filter's settings, read from the request.
struct Filter {
  bool differ = false;        // GetDiffCertByCN: the common name must differ from searchCN
  std::string searchCN;       // empty: not given
  std::string searchSubject;  // in the inventory's subject form; empty: not given
  bool checkPrivateKey = false;
  bool checkExpired = false;
  std::string now;  // taken once per request
};

// Reads the parameters shared by both queries. Returns false after setting `status` 400 (wrong
// JSON type) or the 400 code and its text (too long).
bool ReadFilter(const nlohmann::json& params, const char* method, bool expiredByDefault, Filter& filter, int& status,
                ResultCode& code, std::string& message) {
  std::string searchCN;
  std::string searchSubject;
  const Field cn = kx::ReadText(params, "SearchCN", searchCN);
  const Field subject = kx::ReadText(params, "SearchSubject", searchSubject);
  bool checkKey = false;
  bool checkExpired = false;
  const Field keyField = kx::ReadFlag(params, "CheckPrivateKey", checkKey);
  const Field expiredField = kx::ReadFlag(params, "CheckCertExpired", checkExpired);
  if (cn == Field::WrongType || subject == Field::WrongType || keyField == Field::WrongType ||
      expiredField == Field::WrongType) {
    status = 400;
    return false;
  }
  if (kx::CharacterCount(searchCN) >= kMaxSearchChars) {
    message = kx::FailureText(method, "Parameter failed, searchCN is too long");
    code = kx::kMissingQueryKey;
    return false;
  }
  if (kx::CharacterCount(searchSubject) >= kMaxSearchChars) {
    message = kx::FailureText(method, "Parameter failed, searchsubject is too long");
    code = kx::kMissingQueryKey;
    return false;
  }
  filter.searchCN = searchCN;
  filter.searchSubject = kx::SubjectSearchText(searchSubject);
  filter.checkPrivateKey = checkKey;
  filter.checkExpired = expiredField == Field::Absent ? expiredByDefault : checkExpired;
  filter.now = kx::UtcNowDigits();
  return true;
}

// Runs the filter over an inventory, appending qualifying common names. Returns 0, or the code of
// a private-key lookup that ended the filtering (its text in `message`).
ResultCode RunFilter(OrbPKCS11Utility& token, const std::vector<TokenObject>& list, const Filter& filter,
                     const char* method, nlohmann::json& names, std::size_t& count, std::string& message) {
  for (const TokenObject& record : list) {
    if (!filter.searchCN.empty()) {
      const bool contains = record.commonName.find(filter.searchCN) != std::string::npos;
      const bool keep = filter.differ ? record.commonName != filter.searchCN : contains;
      if (!keep) continue;
    }
    if (!filter.searchSubject.empty() && record.subject.find(filter.searchSubject) == std::string::npos) continue;
    if (filter.checkPrivateKey) {
      // The certificate's own key (by CKA_ID, else by modulus among the RSA keys): a key of
      // another type listed first hides nothing.
      const kx::X509Ptr certificate = kx::DecodeCertificate(record.der);
      CK_OBJECT_HANDLE key = 0;
      std::string keyMessage;
      const CK_RV rv = kx::FindPrivateKeyOf(token, static_cast<CK_OBJECT_HANDLE>(record.certificateHandle),
                                            certificate.get(), key, keyMessage, record.id);
      if (rv == kx::kObjectNotFound) continue;
      if (rv != CKR_OK) {
        message = kx::FailureText(method, keyMessage);
        return rv;
      }
    }
    if (filter.checkExpired && filter.now.compare(record.endDate) > 0) continue;
    names.push_back(record.commonName);
    ++count;
  }
  return kx::kOk;
}

// The token in `slot` as manufacturer, model and serial number; empty when the module cannot tell.
std::string TokenIdentity(OrbPKCS11Utility& token, CK_SLOT_ID slot) {
  CK_TOKEN_INFO info{};
  if (token.get_token_info(slot, &info) != CKR_OK) return {};
  std::string identity;
  identity.append(reinterpret_cast<const char*>(info.manufacturerID), sizeof info.manufacturerID);
  identity.append(reinterpret_cast<const char*>(info.model), sizeof info.model);
  identity.append(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
  return identity;
}

}  // namespace

// ---- GetMatchedCN -------------------------------------------------------------------------------

kx::ActionOutcome kx::action_get_matched_commonname(TokenSession& session, const ActionRequest& request) {
  ActionOutcome outcome;
  const nlohmann::json& params = request.params;
  ResultCode error_code = kOk;
  std::string error_msg;
  nlohmann::json names = nlohmann::json::array();
  std::size_t count = 0;

  std::string model;
  kx::Secret pin;
  const Field modelField = kx::ReadText(params, "model", model);
  const Field pinField = kx::ReadSecret(params, "pswd", pin);
  Filter filter;
  if (!params.is_object() || modelField == Field::WrongType || pinField == Field::WrongType) {
    outcome.status = 400;
  } else if (model.empty()) {
    error_msg = kx::FailureText(kMatchedName, "Parameter failed, model is null");
    error_code = kx::kMissingQueryKey;
  } else if (pin.empty()) {
    error_msg = kx::FailureText(kMatchedName, "Parameter failed, pswd is null");
    error_code = kx::kMissingQueryKey;
  } else if (ReadFilter(params, kMatchedName, false, filter, outcome.status, error_code, error_msg)) {
    std::vector<TokenObject> inventory;
    ResultCode code = kx::kOk;
    CK_RV refusedLogin = CKR_OK;  // the last refusal of the PIN by a token
    std::string refusedMessage;
    std::size_t from = 0;
    // Each module is tried once, however often the list names it, and a token that refused the
    // PIN (wrong or locked) is not asked again in this request, even through another module: a
    // real token locks its PIN after a few wrong tries.
    std::set<std::string> triedModules;
    std::set<std::string> refusingTokens;  // manufacturer, model and serial number
    while (from <= model.size()) {
      std::size_t to = model.find(kModelSeparator, from);
      if (to == std::string::npos) to = model.size();
      const std::string part = model.substr(from, to - from);
      from = to + kModelSeparator.size();
      if (part.empty()) continue;
      const std::string path = kx::TokenModulePath(session.settings(), part, nullptr);
      if (!path.empty() && !triedModules.insert(path).second) continue;

      std::string loadMessage;  // the answer carries the codes alone, as it always has
      code = kx::LoadModelModule(session, part, outcome.status, loadMessage);
      if (code == kx::kOk && outcome.status >= 400) break;  // a model LoadLib does not serve
      if (code != kx::kOk) break;
      code = session.token().initialize_token_ex();
      if (code != kx::kOk) break;
      std::vector<CK_SLOT_ID> slots(OrbPKCS11Utility::kMaxSlots, 0);
      CK_ULONG slotCount = 0;
      code = session.token().get_slot_info(&slotCount, slots.data());
      if (code != kx::kOk) break;
      slots.resize(std::min<CK_ULONG>(slotCount, OrbPKCS11Utility::kMaxSlots));
      for (const CK_SLOT_ID slot : slots) {
        // Read only while some token has refused: the common path asks nothing more of the module.
        if (!refusingTokens.empty() && refusingTokens.count(TokenIdentity(session.token(), slot)) != 0) continue;
        if (session.token().open_session(slot) != CKR_OK) continue;
        const CK_RV login = session.token().login_token_ex(pin.bytes(), pin.size());
        if (login == CKR_PIN_INCORRECT || login == CKR_PIN_LOCKED) {
          refusedLogin = login;
          refusedMessage = session.token().last_error_message();
          if (std::string identity = TokenIdentity(session.token(), slot); !identity.empty())
            refusingTokens.insert(identity);
          continue;
        }
        if (login != CKR_OK) continue;
        inventory.clear();
        if (kx::get_all_certificates(session, inventory, error_msg) != kx::kOk) continue;
        std::string message;
        if (RunFilter(session.token(), inventory, filter, kMatchedName, names, count, message) != kx::kOk) {
          error_msg = std::move(message);
        }
        code = session.token().close_session();
      }
    }
    if (count == 0 && refusedLogin != CKR_OK) {
      // Nothing qualified where a token refused the PIN: the person typed a wrong PIN (or the PIN
      // is locked), which is what the page must tell, not that the certificate is missing.
      error_msg = kx::FailureText(kMatchedName, refusedMessage);
      error_code = refusedLogin;
    } else if (count == 0) {
      error_msg = kx::FailureText(kMatchedName, kNothingQualifies);
      error_code = kx::kObjectNotFound;
    } else {
      outcome.result = names;
      error_code = code;
    }
  }
  return Finished(std::move(outcome), error_code, error_msg);
}

// ---- GetDiffCertByCN ----------------------------------------------------------------------------

kx::ActionOutcome kx::action_GetDiffCertByCN(TokenSession& session, const ActionRequest& request) {
  ActionOutcome outcome;
  const nlohmann::json& params = request.params;
  ResultCode error_code = kOk;
  std::string error_msg;
  nlohmann::json names = nlohmann::json::array();
  std::size_t count = 0;

  Filter filter;
  filter.differ = true;
  if (!params.is_object()) {
    outcome.status = 400;
  } else if (ReadFilter(params, kDiffName, true, filter, outcome.status, error_code, error_msg)) {
    std::vector<TokenObject> inventory;
    error_code = kx::get_all_certificates(session, inventory, error_msg);
    if (error_code == kx::kOk) {
      std::string message;
      const ResultCode ended = RunFilter(session.token(), inventory, filter, kDiffName, names, count, message);
      if (count > 0) {
        outcome.result = names;
        error_code = ended;
        if (ended != kx::kOk) error_msg = std::move(message);
      } else {
        error_msg = kx::FailureText(kDiffName, kNothingQualifies);
        error_code = kx::kObjectNotFound;
      }
    }
  }
  return Finished(std::move(outcome), error_code, error_msg);
}
