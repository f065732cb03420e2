#pragma once
// Shared set-up of the Sign and SignPKCS7 tests: two signers (key pair and certificate from the
// test CA) on the process's SoftHSM token, a service object driven through the request intake,
// scripted dialogs, and checks of the answers made with OpenSSL itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ActionHarness.h"
#include "tests/support/FaultModule.h"
#include "tests/support/ScriptedDialogHost.h"
#include "tests/support/SoftHsmToken.h"
#include "ui/DialogHosts.h"
#include "ui/Randomness.h"

namespace kx::test {

// A signer on the token: common name, serial-number text, key and certificate.
struct Signer {
  std::string commonName;
  std::string serial;
  SoftHsmToken::Identity identity;
};

class SignActions : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override { MakeService({{"eToken", kSoftHsmModule}}); }
  void TearDown() override { Drop(); }

  // A fresh service object with these model modules.
  void MakeService(std::vector<std::pair<std::string, std::string>> modules);
  void Drop();

  struct Answer : ActionAnswer {
    std::vector<std::string> result() const;
  };

  // A sign request: "action", "data" and the top-level options.
  Answer Send(const std::string& action, const nlohmann::json& data, nlohmann::json options = nlohmann::json::object());
  Answer SendRaw(const std::string& body);
  Answer Load(const std::string& model = "eToken");

  static const Signer& Alice();  // ASCII common name
  static const Signer& Wang();   // Chinese common name
  static const std::string& Pin() { return SharedSoftHsmToken().UserPin(); }

  // Dialog step: the keypad with its captcha and a PIN (the login dialog's TypePin and Cancel are
  // those of tests/support/ScriptedDialogHost.h).
  static ScriptedDialogHost::Step Keypad(std::string pin);

  std::unique_ptr<ActionHarness> service;
  ScriptedDialogHost host;
};

// Whether `hex` is upper-case hexadecimal text of a signature by `signer` over the UTF-8 bytes.
::testing::AssertionResult SignedBy(const std::string& hex, const Signer& signer, const std::string& text);

// What `openssl cms -verify` makes of one SignPKCS7 answer.
struct CmsCheck {
  bool verified = false;
  Bytes content;                    // the signed content as the tool wrote it
  std::vector<Bytes> certificates;  // the certificates the structure carries (DER)
  std::string toolOutput;
};
CmsCheck VerifyWithOpenSsl(const std::string& base64);

// Bytes of upper- or lower-case hexadecimal text.
Bytes FromHex(const std::string& hex);
void WriteFile(const std::filesystem::path& path, const Bytes& bytes);
// What `openssl cms -cmsout -print` shows of a SignPKCS7 answer.
std::string PrintedCms(const std::string& base64);

// A signer of one key type on the token: "RSA" (2048 bits), "P-256" or "P-384".
struct KeyedSigner {
  const char* name;
  std::string serial;
  SoftHsmToken::Identity identity;
};

// The sign tests' set-up with one signer of each key type beside Alice and Wang.
class SignKeys : public SignActions {
 protected:
  static void SetUpTestSuite();
  static std::vector<KeyedSigner>& Signers();
  // Whether `openssl dgst` verifies `signature` over `text` with the signer's public key.
  static ::testing::AssertionResult Verifies(const KeyedSigner& signer, const std::string& hash, const Bytes& signature,
                                             const std::string& text);
};

// A clock whose 100 ms go by in about a millisecond.
class FastClock final : public Clock {
 public:
  void SleepFor(std::chrono::milliseconds duration) override;
  std::atomic<long long> elapsedMs{0};
};

// A dialog host that runs each dialog as a toolkit would: posted updates and the window's timer
// ticks run on the calling thread until the window closes, the time to each tick slept on `clock`.
// `user` (may be empty) acts once when the window has loaded.
class EventLoopHost final : public DialogHost {
 public:
  std::int32_t ShowWindowWithController(TokenWindowController& controller) override;
  void ShowAlert(Alert) override {}
  std::function<void(TokenWindowController&)> user;
  std::shared_ptr<Clock> clock = SystemClock();
  std::vector<std::string> shown;
};

}  // namespace kx::test
