#pragma once
// Shared set-up of the certificate action tests: the process's SoftHSM token (emptied before each
// test) as the "eToken" model, certificates issued by the test CA with any subject, validity and
// size, a service object driven through the request intake, and a scripted dialog host.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ActionHarness.h"
#include "tests/support/ScriptedDialogHost.h"
#include "tests/support/SoftHsmToken.h"
#include "ui/DialogHosts.h"

namespace kx::test {

// A certificate with the subject "C=TW, O=Kesto Test, CN=<name>" and no extension (the subject
// entries can be changed, a padding added).
CertificateProfile Named(const std::string& commonName, const std::string& serialHex = "01", int notAfterDays = 365);

class CertificateActions : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Issues a certificate from the test CA (DER) without writing it anywhere, for `key` (the
  // suite's shared key when null).
  static Bytes Issue(const CertificateProfile& profile, EVP_PKEY* key = nullptr);
  // Issues a certificate and writes it to the token (or to the token `tokenLabel`). Returns the DER.
  Bytes Put(const CertificateProfile& profile, const std::string& tokenLabel = {}, EVP_PKEY* key = nullptr);
  // A fresh service object whose models map to these modules (only "eToken" by default).
  void MakeService(std::vector<std::pair<std::string, std::string>> modules = {{"eToken", kSoftHsmModule}});

  struct Answer : ActionAnswer {
    const nlohmann::json& result() const { return body.at("result"); }
  };
  Answer Send(const std::string& action, const nlohmann::json& data);
  Answer Load() { return Send("LoadLib", {{"model", "eToken"}}); }

  // A request that is refused: HTTP `status`, and for 200 the envelope's code and message and
  // no "result".
  struct Refusal {
    nlohmann::json data;
    int status;
    std::string code;
    std::string message;
  };
  void ExpectRefusals(const std::string& action, std::initializer_list<Refusal> cases);

  static SoftHsmToken& Token() { return SharedSoftHsmToken(); }
  static EVP_PKEY* SharedKey();

  std::unique_ptr<ActionHarness> service;
  std::string lookupMessage;  // failure text of a lookup or inventory called directly
  ScriptedDialogHost host;
};

// Upper-case hexadecimal and Base64 texts made with OpenSSL directly.
std::string Hex(const Bytes& bytes);
std::string Base64(const Bytes& der);
// The RSA modulus of a key, big-endian without leading zero.
Bytes ModulusOf(EVP_PKEY* key);

// "[method] text": a message as the handlers write it.
inline std::string Bracket(const char* method, const std::string& text) {
  return std::string("[") + method + "] " + text;
}

}  // namespace kx::test
