/*
 * Prepares the token, the service and the certificates that the certificate action tests work
 * with. SetUp empties the shared token and builds a new service; a test then writes certificates
 * with Put and drives the service through Send. One RSA key serves wherever no other is given,
 * because generating a key is slow. A service has its module finalized before it is destroyed,
 * both in TearDown and when MakeService replaces it.
 */
#include "CertificateActionsFixture.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace kx::test {

namespace {

// The key lives in a function static, so it outlasts a suite and SetUpTestSuite generates it only
// once per process.
EvpPkeyPtr& SuiteKey() {
  static EvpPkeyPtr key;
  return key;
}

}  // namespace

CertificateProfile Named(const std::string& commonName, const std::string& serialHex, int notAfterDays) {
  CertificateProfile profile(commonName, serialHex);
  profile.subject = {{"C", "TW"}, {"O", "Kesto Test"}, {"CN", commonName}};
  profile.notAfterDays = notAfterDays;
  profile.usageExtensions = false;
  return profile;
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
  if (service) service->session.token().finalize_token(true);
  service.reset();
}

void CertificateActions::MakeService(std::vector<std::pair<std::string, std::string>> modules) {
  if (service) service->session.token().finalize_token(true);
  service.reset();
  DeploymentSettings settings;
  for (auto& [model, path] : modules) settings.modules[model] = path;
  service = std::make_unique<ActionHarness>(settings, &host);
}

Bytes CertificateActions::Issue(const CertificateProfile& profile, EVP_PKEY* key) {
  return Token().Ca().Issue(key != nullptr ? key : SharedKey(), profile);
}

Bytes CertificateActions::Put(const CertificateProfile& profile, const std::string& tokenLabel, EVP_PKEY* key) {
  Bytes der = Issue(profile, key);
  EXPECT_FALSE(der.empty());
  static int counter = 0;
  char id[16];
  // Certificates share the label "cert", so the ID tells them apart: the first gets "0001". The
  // counter runs on across tests.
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
  Answer answer;
  // The service returns the base type; assigning to the base part is enough, as Answer adds no
  // fields.
  static_cast<ActionAnswer&>(answer) = service->Send(action, data);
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
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes: 5 bytes need 8 + 1. The resize drops the NUL.
  std::string text(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), der.data(), static_cast<int>(der.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

Bytes ModulusOf(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return {};
  Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  // OpenSSL allocated n because it was passed in as null, so it is released here.
  BN_free(n);
  return out;
}

}  // namespace kx::test
