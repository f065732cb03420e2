#pragma once
// The one service object: the token wrapper, the state of the request being answered and the
// state of the token session. Created once on the service thread; every request callback and every
// action handler runs on that thread, one request at a time, so the fields need no locks. Background
// work started by an action (sign task, watchers) writes them only while that action waits for it.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/ActionTable.h"
#include "base/ErrorCodes.h"
#include "base/Settings.h"
#include "token/OrbPKCS11Utility.h"

struct lws_context;
struct lws_protocols;
class DialogHost;
class TokenObject;

namespace kx {
class Clock;
class TrustStore;
}

class OrbWebSocket {
 public:
  // Makes the service object and makes it the one the request callback uses (replacing any
  // earlier one). `actions` is the dispatch table; `settings` the deployment settings.
  OrbWebSocket(kx::DeploymentSettings settings, std::span<const kx::ActionEntry> actions);
  ~OrbWebSocket();
  OrbWebSocket(const OrbWebSocket&) = delete;
  OrbWebSocket& operator=(const OrbWebSocket&) = delete;

  // The object the request callback reaches; null before the first one is made.
  static OrbWebSocket* Instance();

  // Installs and trusts the root certificate through `trust` (may be null: step skipped), then
  // creates the server context on the first free port of `ports`. Null when none could be bound
  // or the certificate, key or pass phrase was refused. `boundPort` receives the port.
  lws_context* CreateWebSocketContext(kx::TrustStore* trust, const kx::CertificatePaths& files,
                                      std::span<const int> ports, int* boundPort = nullptr);

  // ---- Handlers of the service itself --------------------------------------------------------
  kx::ResultCode action_get_version(const std::string& action, std::string& response);
  kx::ResultCode action_forbidden_URL(const std::string& action, std::string& response);

  // ---- Token actions (one file per family in actions/) ---------------------------------------
  using Json = nlohmann::json;
  kx::ResultCode action_load_library(const std::string& action, const Json& params, std::string& response);
  // Loads the module of a model without reading the token (GetMatchedCN); not reachable from pages.
  kx::ResultCode action_load_library_ex(const std::string& action, const Json& params, std::string& response);
  kx::ResultCode action_set_language(const std::string& action, const Json& params, std::string& response);
  kx::ResultCode action_login_token(const std::string& action, const Json& params, std::string& response);
  kx::ResultCode action_change_pin(const std::string& action, const Json& params, std::string& response);
  kx::ResultCode action_get_eoi_serial_number(const std::string& action, std::string& response);
  kx::ResultCode action_set_eoi_serial_number(const std::string& action, const Json& params, std::string& response);
  kx::ResultCode action_make_card(const std::string& action, const Json& params, std::string& response);
  kx::ResultCode action_create_csr(const std::string& action, std::string& response);
  kx::ResultCode action_import_cert(const std::string& action, const Json& params, std::string& response);
  kx::ResultCode action_get_cert_serial_number(const std::string& action, std::string& response);
  kx::ResultCode action_get_sid(const std::string& action, std::string& response);
  kx::ResultCode action_sign(const std::string& action, const Json& params, std::string& response);
  kx::ResultCode action_sign_pkcs7(const std::string& action, const Json& params, std::string& response);
  kx::ResultCode action_close(const std::string& action, std::string& response);
  kx::ResultCode action_encrypt_pin(const std::string& action, const Json& params, std::string& response);
  kx::ResultCode action_exchange_key(const std::string& action, const Json& params, std::string& response);
  kx::ResultCode action_encrypt(const std::string& action, const Json& params, std::string& response);
  kx::ResultCode action_decrypt(const std::string& action, const Json& params, std::string& response);
  kx::ResultCode action_encrypt_pin_by_pubkey(const std::string& action, const Json& params, std::string& response);
  kx::ResultCode action_show_grd(const std::string& action, std::string& response);
  kx::ResultCode action_get_certificate_by_SN(const std::string& action, const Json& params, std::string& response);
  kx::ResultCode action_get_certificate_by_CN(const std::string& action, const Json& params, std::string& response);
  kx::ResultCode action_create_PKCS10(const std::string& action, const Json& params, std::string& response);
  kx::ResultCode action_install_cert(const std::string& action, const Json& params, std::string& response);
  kx::ResultCode action_get_matched_commonname(const std::string& action, const Json& params, std::string& response);
  kx::ResultCode action_GetDiffCertByCN(const std::string& action, const Json& params, std::string& response);

  // ---- Certificates on the token (actions/CertificateActions.cpp) -----------------------------
  // Appends one TokenObject per certificate of the token that decodes fully (the caller empties
  // the list first). Answers the outcome of the last certificate read, or the code that stopped
  // the inventory; failure texts go to error_msg.
  kx::ResultCode get_all_certificates(std::vector<TokenObject>& list);
  // The signer lookups of the sign actions: among the certificates whose subject text contains
  // "CN=" and the name (or whose serial-number text contains `serialNo`, upper-case hex), the one
  // with the latest end of validity. `modulus` (room for 2048 bytes) and `*modulusLen` receive its
  // RSA modulus; `signature` receives its DER when it is still valid, `*signatureLen` being its
  // capacity on entry and the DER length on return (0 on failure). 0 when found and valid;
  // 0x201A when expired; 0x501 when nothing matches; 0x2003 when the area is too small.
  kx::ResultCode get_cert_modulus_by_commonName(const std::string& commonName, unsigned char* modulus,
                                                std::uint32_t* modulusLen, unsigned char* signature,
                                                std::uint32_t* signatureLen);
  kx::ResultCode get_cert_modulus_by_serialNo(const std::string& serialNo, unsigned char* modulus,
                                              std::uint32_t* modulusLen, unsigned char* signature,
                                              std::uint32_t* signatureLen);

  // ---- State ----------------------------------------------------------------------------------
  OrbPKCS11Utility mP11;                 // the token wrapper, for the life of the process
  const lws_protocols* protocols;        // the protocol table handed to the server context

  bool isLibLoaded = false;      // a module was loaded and initialised by LoadLib
  bool isLogin = false;          // the token session is logged in with a PIN
  bool isWindowLogin = false;    // the PIN of the current login came from our own dialog
  bool repluginToken = false;    // LoadLib asks for a remove-and-insert before the next Sign
  bool isSessionKeyExist = false;// ExchangeKey set up a session key
  std::int32_t sign_event = 0;   // outcome of the sign dialogs
  std::int32_t HttpStatus = 0;   // status of the pending response; 200 or more = pending
  kx::ResultCode error_code = 0; // result of the action being handled
  std::string error_msg;         // failure text of some actions
  std::string tokenPIN;          // PIN of the current login (wiped when replaced or cleared)
  std::string cacheTokenPIN;     // PIN kept between requests when the page asks for it
  std::vector<unsigned char> SessionKeyData; // session key set up by ExchangeKey

  // ---- Sign actions (actions/SignActions.cpp) -------------------------------------------------
  // The sign task running beside its progress dialog. After the user cancels, the handler answers
  // at once while the task may still be inside the token call of its current text: every later
  // use of the token waits for it first (WaitForSignTask), so the wrapper is never used by two
  // threads at once. Declared after mP11 so that it is joined before the wrapper goes.
  std::jthread signTask;
  void WaitForSignTask() {
    if (signTask.joinable()) signTask.join();
  }
  // The clock of the sign actions' dialogs (replug countdown, progress refresh); the system clock
  // when null. Tests run the 90-second countdown with their own.
  std::shared_ptr<kx::Clock> dialogClock;

  // Where dialogs and alerts are shown; set by the application before requests are served.
  DialogHost* dialogs = nullptr;

  const kx::DeploymentSettings& settings() const { return mSettings; }
  std::span<const kx::ActionEntry> actionTable() const { return mActions; }

 private:
  kx::DeploymentSettings mSettings;
  std::span<const kx::ActionEntry> mActions;
};
