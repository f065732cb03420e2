#include "CertificateActionsFixture.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace kx::test {

namespace {

EvpPkeyPtr& SuiteKey() {
  static EvpPkeyPtr key;
  return key;
}

}  // namespace

CertOrder Named(const std::string& commonName, const std::string& serialHex, int notAfterDays) {
  CertOrder order;
  order.subject = {{"C", "TW"}, {"O", "Kesto Test"}, {"CN", commonName}};
  order.serialHex = serialHex;
  order.notAfterDays = notAfterDays;
  return order;
}

void CertificateActions::SetUpTestSuite() {
  ASSERT_FALSE(Token().UserPin().empty());
  if (!SuiteKey()) SuiteKey().reset(EVP_RSA_gen(2048));
  ASSERT_TRUE(SuiteKey());
}

EVP_PKEY* CertificateActions::SharedKey() { return SuiteKey().get(); }

void CertificateActions::SetUp() {
  ASSERT_TRUE(Token().Reset());
  MakeService();
}

void CertificateActions::TearDown() {
  if (service) service->mP11.finalize_token(true);
  service.reset();
}

void CertificateActions::MakeService(std::vector<std::pair<std::string, std::string>> modules) {
  if (service) service->mP11.finalize_token(true);
  service.reset();
  DeploymentSettings settings;
  for (auto& [model, path] : modules) settings.modules[model] = path;
  service = std::make_unique<OrbWebSocket>(settings, DefaultActionTable());
  service->dialogs = &host;
}

Bytes CertificateActions::Issue(const CertOrder& order) {
  const TestCa& ca = Token().Ca();
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  BIGNUM* raw = nullptr;
  if (BN_hex2bn(&raw, order.serialHex.c_str()) == 0) return {};
  BN_to_ASN1_INTEGER(raw, X509_get_serialNumber(cert.get()));
  BN_free(raw);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(order.notBeforeDays) * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(order.notAfterDays) * 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& [field, value] : order.subject) {
    // Country as PrintableString, the rest as UTF8String; no length limits are applied.
    const int nid = OBJ_txt2nid(field.c_str());
    ASN1_STRING* text = ASN1_STRING_type_new(field == "C" ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING);
    ASN1_STRING_set(text, value.data(), static_cast<int>(value.size()));
    X509_NAME_ENTRY* entry = X509_NAME_ENTRY_create_by_NID(nullptr, nid, text->type, text->data, text->length);
    X509_NAME_add_entry(name, entry, -1, 0);
    X509_NAME_ENTRY_free(entry);
    ASN1_STRING_free(text);
  }
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.certificate()));
  X509_set_pubkey(cert.get(), order.key != nullptr ? order.key : SharedKey());
  if (order.padding > 0) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, ca.certificate(), cert.get(), nullptr, nullptr, 0);
    const std::string comment(order.padding, 'k');
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_netscape_comment, comment.c_str());
    if (ext == nullptr) return {};
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), ca.key(), EVP_sha256()) <= 0) return {};
  const int length = i2d_X509(cert.get(), nullptr);
  Bytes der(static_cast<std::size_t>(length));
  unsigned char* p = der.data();
  i2d_X509(cert.get(), &p);
  return der;
}

Bytes CertificateActions::Put(const CertOrder& order, const std::string& tokenLabel) {
  Bytes der = Issue(order);
  EXPECT_FALSE(der.empty());
  static int counter = 0;
  char id[16];
  std::snprintf(id, sizeof id, "%04X", ++counter & 0xFFFF);
  EXPECT_TRUE(Token().WriteCertificate(der, id, "cert", tokenLabel));
  return der;
}

void CertificateActions::ExpectRefusals(const std::string& action, std::initializer_list<Refusal> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    const Answer answer = Send(action, c.data);
    EXPECT_EQ(answer.status, c.status);
    if (c.status != 200) continue;
    EXPECT_EQ(answer.code(), c.code);
    EXPECT_EQ(answer.message(), c.message);
    EXPECT_FALSE(answer.body.contains("result"));
  }
}

CertificateActions::Answer CertificateActions::Send(const std::string& action, const nlohmann::json& data) {
  std::string response;
  HandleRequestBody(*service, nlohmann::json{{"action", action}, {"data", data}}.dump(), "http://localhost/",
                    response);
  Answer answer;
  answer.status = service->HttpStatus;
  if (!response.empty()) answer.body = nlohmann::json::parse(response);
  return answer;
}

std::string Hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const unsigned char b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

std::string Base64(const Bytes& der) {
  std::string text(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), der.data(), static_cast<int>(der.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

Bytes ModulusOf(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return {};
  Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  BN_free(n);
  return out;
}

}  // namespace kx::test
