#include "actions/ActionTable.h"

#include "service/OrbWebSocket.h"

namespace kx {
namespace {

using W = OrbWebSocket;
using R = DataRule;

// One row per action: name as pages send it, what "data" means, handler.
// Rows whose handler is still null answer 501.
constexpr ActionEntry kActions[] = {
    {"GetAPIVersion", R::NotPassed, nullptr, &W::action_get_version},
    {"LoadLib", R::Required, &W::action_load_library, nullptr},
    {"SetLanguage", R::Required, &W::action_set_language, nullptr},
    {"CheckPassword", R::PassedIfPresent, &W::action_login_token, nullptr},
    {"SetPassword", R::PassedIfPresent, &W::action_change_pin, nullptr},
    {"getCardSN", R::NotPassed, nullptr, &W::action_get_eoi_serial_number},
    {"setCardSN", R::Required, &W::action_set_eoi_serial_number, nullptr},
    {"makeCard", R::Required, &W::action_make_card, nullptr},
    {"MakeRequestCertB64", R::NotPassed, nullptr, &W::action_create_csr},
    {"LoadCertB64", R::Required, &W::action_import_cert, nullptr},
    {"GetCertSN", R::NotPassed, nullptr, &W::action_get_cert_serial_number},
    {"getSID", R::NotPassed, nullptr, &W::action_get_sid},
    {"Sign", R::SignOptions, &W::action_sign, nullptr},
    {"SignPKCS7", R::SignOptions, &W::action_sign_pkcs7, nullptr},
    {"Close", R::NotPassed, nullptr, &W::action_close},
    {"EncryptPin", R::Required, &W::action_encrypt_pin, nullptr},
    {"ExchangeKey", R::Required, &W::action_exchange_key, nullptr},
    {"Encrypt", R::Required, &W::action_encrypt, nullptr},
    {"Decrypt", R::Required, &W::action_decrypt, nullptr},
    {"EncryptPinByPubkey", R::Required, &W::action_encrypt_pin_by_pubkey, nullptr},
    {"ShowGR", R::NotPassed, nullptr, &W::action_show_grd},
    {"selectCertificateBySerialNum", R::Required, &W::action_get_certificate_by_SN, nullptr},
    {"selectCertificateByCN", R::Required, &W::action_get_certificate_by_CN, nullptr},
    {"createPKCS10", R::Required, &W::action_create_PKCS10, nullptr},
    {"installCert", R::Required, &W::action_install_cert, nullptr},
    {"GetMatchedCN", R::Required, &W::action_get_matched_commonname, nullptr},
    {"GetDiffCertByCN", R::Required, &W::action_GetDiffCertByCN, nullptr},
};

}  // namespace

std::span<const ActionEntry> DefaultActionTable() { return kActions; }

}  // namespace kx
