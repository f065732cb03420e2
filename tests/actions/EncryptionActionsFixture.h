#pragma once
// Shared set-up of the encryption action tests: RSA keys and certificates made with the openssl
// tool, the actions driven through the request intake, and the tool as the reference for
// every cipher and for decrypting what the actions produce.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "CryptoTestSupport.h"
#include "tests/support/ActionHarness.h"

namespace kx::test {

class EncryptionActions : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  struct Answer : ActionAnswer {
    std::string result() const { return body.is_object() ? body.value("result", std::string()) : std::string(); }
  };

  // Runs one request through the intake, as the endpoint does once a body is complete.
  Answer Send(const nlohmann::json& request, const std::string& referer = "http://localhost/");
  Answer Send(const std::string& action, const nlohmann::json& data) {
    return Send(nlohmann::json{{"action", action}, {"data", data}});
  }

  // RSA decryption of `cipher` with the private key NAME.key (padding "pkcs1" or "none").
  static Bytes ToolRsaDecrypt(const std::string& keyName, const Bytes& cipher, const std::string& padding);
  // `openssl enc -CIPHER -K key EXTRA` of `data`.
  static Bytes ToolEncrypt(const std::string& cipher, const Bytes& key, const Bytes& data,
                           const std::string& extra = "");
  static std::string Path(const std::string& file) { return *sDir / file; }
  static std::string Text(const std::string& file) { return ReadText(Path(file)); }
  // The modulus of NAME.key as upper-case hex (no sign byte).
  static std::string ModulusHex(const std::string& keyName);

  static inline ScratchDir* sDir = nullptr;
  ActionHarness service;
};

}  // namespace kx::test
