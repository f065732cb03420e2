#pragma once
// Shared set-up of the certificate action tests: the process's SoftHSM token (emptied before each
// test) as the "eToken" model, certificates issued by the test CA with any subject, validity and
// size, a service object driven through the request intake, and a scripted dialog host.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "actions/ActionTable.h"
#include "service/OrbWebSocket.h"
#include "service/RequestIntake.h"
#include "tests/actions/ActionAnswer.h"
#include "tests/support/SoftHsmToken.h"
#include "ui/DialogHosts.h"

namespace kx::test {

// What a test certificate carries.
struct CertOrder {
  // Subject entries in order, e.g. {{"C","TW"},{"CN","Wang Xiao"}} (values in UTF-8).
  std::vector<std::pair<std::string, std::string>> subject;
  std::string serialHex = "01";
  int notBeforeDays = -1;  // relative to now
  int notAfterDays = 365;
  std::size_t padding = 0;  // bytes of a comment extension that make the certificate larger
  EVP_PKEY* key = nullptr;  // the subject key; the suite's shared key when null
};

// A subject "C=TW, CN=<name>".
CertOrder Named(const std::string& commonName, const std::string& serialHex = "01", int notAfterDays = 365);

class CertificateActions : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Issues a certificate from the test CA (DER) without writing it anywhere.
  static Bytes Issue(const CertOrder& order);
  // Issues a certificate and writes it to the token (or to the token `tokenLabel`). Returns the DER.
  Bytes Put(const CertOrder& order, const std::string& tokenLabel = {});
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

  std::unique_ptr<OrbWebSocket> service;
  ScriptedDialogHost host;
};

// Upper-case hexadecimal and Base64 texts made with OpenSSL directly.
std::string Hex(const Bytes& bytes);
std::string Base64(const Bytes& der);
// The RSA modulus of a key, big-endian without leading zero.
Bytes ModulusOf(EVP_PKEY* key);

}  // namespace kx::test
