// The inputs of the encryption actions (EncryptPin, EncryptPinByPubkey, ExchangeKey, Encrypt,
// Decrypt) through the intake, built field by field so that most requests get past the first
// checks: each field is absent, of another JSON type, a real value (a key and certificate made at
// start), a real value with fuzzed changes, or fuzzed text. The service keeps its session key
// from one input to the next, as it does between requests.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "actions/CertificateSupport.h"
#include "crypto/OpenSslPtr.h"
#include "fuzz/FuzzSupport.h"
#include "service/OrbWebSocket.h"
#include "service/RequestIntake.h"

namespace {

std::string Hex(const std::vector<unsigned char>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const unsigned char b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// Real values of the fields, made once: an RSA-2048 key, a self-signed certificate for it (PEM
// and bare Base64 DER), its modulus (hex and Base64) and exponent, a session-key ciphertext.
struct Values {
  std::string modulusHex, modulusBase64, exponentHex = "010001", certificatePem, certificateBase64;
  std::string cipherHex;  // Encrypt's answer for the key below and "secret"
  std::string desKey = "0123456789ABCDEF";

  Values() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    KX_FUZZ_CHECK(key != nullptr);
    kx::X509Ptr certificate(X509_new());
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 0x1234);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400L * 365);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Fuzz User"), -1, -1,
                               0);
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key);
    KX_FUZZ_CHECK(X509_sign(certificate.get(), key, EVP_sha256()) > 0);

    kx::BioPtr pem(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(pem.get(), certificate.get());
    char* text = nullptr;
    const long length = BIO_get_mem_data(pem.get(), &text);
    certificatePem.assign(text, static_cast<std::size_t>(length));
    std::vector<unsigned char> der(static_cast<std::size_t>(i2d_X509(certificate.get(), nullptr)));
    unsigned char* out = der.data();
    i2d_X509(certificate.get(), &out);
    certificateBase64 = kx::Base64Line(der);

    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key, "n", &n);
    std::vector<unsigned char> modulus(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, modulus.data());
    BN_free(n);
    modulusHex = Hex(modulus);
    modulusBase64 = kx::Base64Line(modulus);
    EVP_PKEY_free(key);

    std::string response;
    OrbWebSocket& service = kx::fuzz::SharedService();
    const nlohmann::json request = {{"action", "Encrypt"}, {"data", {{"key", desKey}, {"source_data", "secret"}}}};
    kx::HandleRequestBody(service, request.dump(), "http://localhost/", response);
    cipherHex = nlohmann::json::parse(response).value("result", "");
    KX_FUZZ_CHECK(!cipherHex.empty());
  }
};

const Values& RealValues() {
  static const Values values;
  return values;
}

// A field value: absent (null returned with `present` false), another type, a real value, a real
// value changed, or fuzzed text.
nlohmann::json Field(FuzzedDataProvider& input, const std::vector<std::string>& real, bool& present) {
  present = true;
  switch (input.ConsumeIntegralInRange<int>(0, 9)) {
    case 0:
      present = false;
      return nullptr;
    case 1:
      return input.ConsumeIntegral<std::int32_t>();
    case 2:
      return nullptr;
    case 3:
      return nlohmann::json::array({input.ConsumeRandomLengthString(16)});
    case 4:
    case 5: {
      std::string value = real[input.ConsumeIntegralInRange<std::size_t>(0, real.size() - 1)];
      // Cut, extend or change one character.
      switch (input.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
          value.resize(input.ConsumeIntegralInRange<std::size_t>(0, value.size()));
          break;
        case 1:
          value += input.ConsumeRandomLengthString(64);
          break;
        case 2:
          if (!value.empty())
            value[input.ConsumeIntegralInRange<std::size_t>(0, value.size() - 1)] = input.ConsumeIntegral<char>();
          break;
        default:
          value = input.ConsumeRandomLengthString(64) + value;
          break;
      }
      return value;
    }
    case 6:
      return input.ConsumeRandomLengthString(300);
    default:
      return real[input.ConsumeIntegralInRange<std::size_t>(0, real.size() - 1)];
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Values& real = RealValues();
  FuzzedDataProvider input(data, size);
  static const char* const kActions[] = {"EncryptPin", "EncryptPinByPubkey", "ExchangeKey", "Encrypt", "Decrypt"};
  const int which = input.ConsumeIntegralInRange<int>(0, 4);
  const std::vector<std::string> ids = {"A123456789", "ABCDEFGHIJKLMNOP", "A1"};
  const std::vector<std::string> pins = {"1234", "12345678", std::string(120, '9')};
  const std::vector<std::string> certificates = {real.certificatePem, real.certificateBase64};
  const std::vector<std::string> keys = {real.desKey, "session", "SESSION"};

  nlohmann::json params = nlohmann::json::object();
  auto add = [&](const char* name, const std::vector<std::string>& values) {
    bool present = false;
    nlohmann::json value = Field(input, values, present);
    if (present) params[name] = std::move(value);
  };
  switch (which) {
    case 0:
      add("user_id", ids);
      add("user_pin", pins);
      add("certificate", certificates);
      break;
    case 1:
      add("user_id", ids);
      add("user_pin", pins);
      add("publicKey", {real.modulusHex, "00" + real.modulusHex});
      add("exponents", {real.exponentHex, "00010001", "03"});
      break;
    case 2:
      if (input.ConsumeBool()) {
        add("publicKey", {real.modulusBase64});
      } else {
        add("certificate", certificates);
      }
      break;
    default:
      add("key", keys);
      add("source_data", which == 3 ? std::vector<std::string>{"secret", "", std::string(1000, 'x')}
                                    : std::vector<std::string>{real.cipherHex});
      break;
  }
  nlohmann::json request = {{"action", kActions[which]}};
  if (!input.ConsumeBool() || input.remaining_bytes() == 0) request["data"] = params;

  OrbWebSocket& service = kx::fuzz::SharedService();
  std::string response;
  const int status = kx::HandleRequestBody(
      service, request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "http://localhost/", response);
  KX_FUZZ_CHECK(status == 200 || status == 400 || status == 501);
  if (status == 200) {
    const auto envelope = nlohmann::json::parse(response, nullptr, false);
    KX_FUZZ_CHECK(envelope.is_object() && envelope.contains("error_code"));
  }
  return 0;
}
