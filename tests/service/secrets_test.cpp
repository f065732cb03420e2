// Secrets of one run, every action that takes them: a known PIN, a new PIN, a short PIN for
// EncryptPin, a DES key and the session keys ExchangeKey makes. The agent's service runs on its
// own thread over a SoftHSM token with a signer; every action is sent over the endpoint.
//
// Checked: (1) no secret appears in the log (every line is copied to standard error) or in any
// whole response, as text, upper- or lower-case hexadecimal, or Base64 at any of the three byte
// alignments; (2) no block that C++ code frees on a thread other than the test's own holds a
// secret in any of those forms. This program replaces the global operator new and delete for
// that; the TLS, server and token libraries allocate through malloc and are not probed, and the
// JSON parser's token buffers are overwritten by a longer value sent after the secrets.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "actions/ActionTable.h"
#include "actions/TokenSession.h"
#include "service/OrbWebSocket.h"
#include "service/ServiceThread.h"
#include "tests/support/EndpointFixture.h"
#include "tests/support/FreedBlockProbe.h"
#include "tests/support/HttpClient.h"
#include "tests/support/ScriptedDialogHost.h"
#include "tests/support/SoftHsmToken.h"
#include "ui/DialogHosts.h"
#include "ui/PinDialogs.h"

namespace {

// ---- The probe --------------------------------------------------------------------------------------

constexpr std::size_t kMaxNeedles = 64;
std::array<std::string, kMaxNeedles> gNeedles;  // written only while no probed thread frees
std::array<std::string, kMaxNeedles> gNeedleNames;
std::atomic<std::size_t> gNeedleCount{0};
std::array<std::atomic<int>, kMaxNeedles> gHits{};

void Probe(const void* block, std::size_t size) noexcept {
  const std::size_t count = gNeedleCount.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < count; ++i) {
    // Without the first character: a string cleared before it is freed still holds the rest.
    if (memmem(block, size, gNeedles[i].data() + 1, gNeedles[i].size() - 1) != nullptr) gHits[i].fetch_add(1);
  }
}

}  // namespace

namespace kx::test {
namespace {

using json = nlohmann::json;

constexpr char kPin[] = "S3cret-Pin-4711-Alpha";    // the token's PIN
constexpr char kNewPin[] = "N3w-Pin-0815-Bravo-X";  // the PIN SetPassword changes to (and back)
constexpr char kShortPin[] = "Pq7#Zx2!";            // EncryptPin's PIN block holds 8 bytes
constexpr char kDesKey[] = "7A3F19C4E2B8D605";      // Encrypt/Decrypt key, hexadecimal text
constexpr char kSignerSerial[] = "5E01";

std::string Hex(const std::string& bytes, bool upper) {
  static const char* digits[] = {"0123456789abcdef", "0123456789ABCDEF"};
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[upper][c >> 4]);
    out.push_back(digits[upper][c & 15]);
  }
  return out;
}

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The forms a secret could take in text the code produces: itself, its bytes in upper- and
// lower-case hexadecimal, and the Base64 characters that depend on its bytes alone when it starts
// at each of the three positions of a Base64 group.
std::vector<std::pair<std::string, std::string>> FormsOf(const std::string& name, const std::string& secret) {
  std::vector<std::pair<std::string, std::string>> forms = {{name + " as text", secret},
                                                            {name + " as upper-case hex", Hex(secret, true)},
                                                            {name + " as lower-case hex", Hex(secret, false)}};
  for (std::size_t lead = 0; lead < 3; ++lead) {
    const std::string encoded = Base64(std::string(lead, '\0') + secret);
    const std::size_t firstGroup = lead == 0 ? 0 : 1;
    const std::size_t lastGroup = (lead + secret.size()) / 3;  // groups made of whole secret bytes end here
    if (lastGroup > firstGroup)
      forms.emplace_back(name + " as Base64 at offset " + std::to_string(lead),
                         encoded.substr(firstGroup * 4, (lastGroup - firstGroup) * 4));
  }
  return forms;
}

void AddNeedles(const std::string& name, const std::string& secret) {
  for (auto& [formName, form] : FormsOf(name, secret)) {
    const std::size_t at = gNeedleCount.load();
    ASSERT_LT(at, kMaxNeedles);
    gNeedles[at] = form;
    gNeedleNames[at] = formName;
    gNeedleCount.store(at + 1, std::memory_order_release);
  }
}

// Every form of every needle that occurs in `text`.
std::vector<std::string> Found(const std::string& text) {
  std::vector<std::string> found;
  for (std::size_t i = 0; i < gNeedleCount.load(); ++i) {
    if (text.find(gNeedles[i]) != std::string::npos) found.push_back(gNeedleNames[i]);
  }
  return found;
}

// The step holds no copy of the PIN: its closure is freed on the service thread.
ScriptedDialogHost::Step TypePin(const char* pin) {
  return [pin](TokenWindowController& controller) {
    auto& dialog = dynamic_cast<LoginTokenWindowController&>(controller);
    dialog.txtPassword = pin;
    dialog.onClickedOK();
  };
}

TEST(SecretsOfOneRun, NeverInTheLogTheAnswersOrFreedMemory) {
  ExemptThisThreadFromProbe();
  SetFreedBlockProbe(&Probe);
  SoftHsmToken token("Secrets", kPin, "so-pin-90210");
  const auto signer = token.AddIdentity("5E", "Secret Signer", {"Secret Signer", kSignerSerial});
  ASSERT_FALSE(signer.certificate.empty());
  const std::string certificate(Base64(std::string(signer.certificate.begin(), signer.certificate.end())));

  const auto resources = SharedCertificateSet();
  ASSERT_FALSE(resources.empty());
  ScriptedDialogHost host;
  ServiceOptions options;
  options.files = CertificatePathsIn(resources);
  options.ports = FreePorts(3);
  options.actions = DefaultActionTable();
  options.settings.modules = {{"eToken", kSoftHsmModule}};
  TokenSession session(options.settings);
  TokenSession* service = &session;
  options.session = &session;
  options.dialogs = &host;

  const std::string desKeyBytes = [] {
    std::string bytes;
    for (std::size_t i = 0; i < std::strlen(kDesKey); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(std::string(kDesKey + i, 2), nullptr, 16)));
    return bytes;
  }();
  AddNeedles("PIN", kPin);
  AddNeedles("new PIN", kNewPin);
  AddNeedles("EncryptPin PIN", kShortPin);
  AddNeedles("DES key", kDesKey);
  AddNeedles("DES key bytes", desKeyBytes);
  const std::size_t fixedNeedles = gNeedleCount.load();

  std::string log, answers;
  std::vector<std::pair<std::string, std::string>> codes;  // action, error_code
  {
    StderrCapture capture;
    ServiceThread thread;
    const int port = thread.Start(std::move(options));
    ASSERT_NE(port, 0);
    ASSERT_NE(service, nullptr);
    SetProbingFreedBlocks(true);

    // The parser's own token buffers are out of our reach: a longer value after the secrets
    // ("zpad", the last member) overwrites what they held.
    const auto send = [&](json request) {
      request["zpad"] = std::string(64, 'z');
      const auto response = Exchange(port, PostRequest(request.dump()));
      std::string whole;
      if (response) {
        whole = std::to_string(response->status) + "\n";
        for (const auto& [name, value] : response->headers) whole += name + ": " + value + "\n";
        whole += response->body;
      }
      answers += whole + "\n";
      const json body = response ? json::parse(response->body, nullptr, false) : json();
      codes.emplace_back(request.value("action", ""), body.is_object()
                                                          ? body.value("error_code", "?")
                                                          : (response ? std::to_string(response->status) : "none"));
      return body;
    };
    const auto action = [&](const char* name, const json& data) { return send({{"action", name}, {"data", data}}); };

    action("LoadLib", {{"model", "eToken"}});
    action("CheckPassword", {{"password", kPin}});
    action("SetPassword", {{"old_password", kPin}, {"new_password", kNewPin}});
    action("SetPassword", {{"old_password", kNewPin}, {"new_password", kPin}});
    action("CheckPassword", {{"password", kNewPin}});  // refused: the PIN is back to the first one
    host.Then(TypePin(kPin));
    send({{"action", "CheckPassword"}});  // the PIN typed into the login dialog
    action("setCardSN", {{"serial_number", "SECRET-0001"}});
    action("makeCard", {{"user_id", "A123456789"}, {"organization_id", "ORG42"}});
    action("createPKCS10", {{"commonName", "Secret Request"}, {"keyLength", 1024}});
    host.Then(TypePin(kPin));
    send({{"action", "Sign"}, {"data", {"signed text"}}, {"serialNo", kSignerSerial}, {"PWDCache", true}});
    send({{"action", "SignPKCS7"}, {"data", {"signed text"}}, {"serialNo", kSignerSerial}, {"PWDCache", true}});
    action("GetMatchedCN", {{"model", "eToken"}, {"pswd", kPin}, {"SearchCN", "Secret"}});
    action("GetDiffCertByCN", {{"model", "eToken"}, {"pswd", kPin}});
    action("EncryptPin", {{"user_id", "A123456789"}, {"user_pin", kShortPin}, {"certificate", certificate}});
    action("EncryptPinByPubkey",
           {{"user_id", "A123456789"},
            {"user_pin", kPin},
            {"publicKey", Hex(std::string(signer.key.modulus.begin(), signer.key.modulus.end()), true)},
            {"exponents", "010001"}});
    action("Encrypt", {{"key", kDesKey}, {"source_data", "plain text"}});
    const json des = action("Encrypt", {{"key", kDesKey}, {"source_data", "plain text"}});
    action("Decrypt", {{"key", kDesKey}, {"source_data", des.value("result", "00")}});

    // Session keys: the first one is known once ExchangeKey has answered (the service is idle
    // then); the second ExchangeKey replaces it, and Encrypt and Decrypt use the second.
    action("ExchangeKey", {{"certificate", certificate}});
    const std::string firstSessionKey(service->sessionKey().text());
    ASSERT_EQ(firstSessionKey.size(), 32u);
    AddNeedles("first session key", firstSessionKey);
    action("ExchangeKey", {{"certificate", certificate}});
    const std::string secondSessionKey(service->sessionKey().text());
    ASSERT_NE(secondSessionKey, firstSessionKey);
    AddNeedles("second session key", secondSessionKey);
    const json sealed = action("Encrypt", {{"key", "session"}, {"source_data", "plain text"}});
    action("Decrypt", {{"key", "session"}, {"source_data", sealed.value("result", "00")}});
    send({{"action", "Close"}});
    EXPECT_EQ(host.pendingSteps(), 0u);

    thread.Stop();  // the service object and its session key go on the service thread
    SetProbingFreedBlocks(false);
    log = capture.text();
  }

  // The actions did their work: the secrets went where they had to.
  const std::vector<std::pair<std::string, std::string>> expected = {{"LoadLib", "0"},
                                                                     {"CheckPassword", "0"},
                                                                     {"SetPassword", "0"},
                                                                     {"SetPassword", "0"},
                                                                     {"CheckPassword", "0xA0"},
                                                                     {"CheckPassword", "0"},
                                                                     {"setCardSN", "0"},
                                                                     {"makeCard", "0"},
                                                                     {"createPKCS10", "0"},
                                                                     {"Sign", "0"},
                                                                     {"SignPKCS7", "0"},
                                                                     {"GetMatchedCN", "0"},
                                                                     {"GetDiffCertByCN", "0"},
                                                                     {"EncryptPin", "0"},
                                                                     {"EncryptPinByPubkey", "0"},
                                                                     {"Encrypt", "0"},
                                                                     {"Encrypt", "0"},
                                                                     {"Decrypt", "0"},
                                                                     {"ExchangeKey", "0"},
                                                                     {"ExchangeKey", "0"},
                                                                     {"Encrypt", "0"},
                                                                     {"Decrypt", "0"},
                                                                     {"Close", "0"}};
  EXPECT_EQ(codes, expected);
  EXPECT_NE(log.find("KestoXHRService"), std::string::npos) << "the log was not captured";

  EXPECT_EQ(Found(log), std::vector<std::string>{}) << "in the log";
  EXPECT_EQ(Found(answers), std::vector<std::string>{}) << "in the answers";
  for (std::size_t i = 0; i < gNeedleCount.load(); ++i) {
    EXPECT_EQ(gHits[i].load(), 0) << gNeedleNames[i] << " in freed memory";
  }
  EXPECT_GT(gNeedleCount.load(), fixedNeedles);
}

}  // namespace
}  // namespace kx::test
