/*
 * Puts signers with keys and certificates on the shared SoftHSM token, sends requests to a service
 * object and checks the returned signatures with OpenSSL. The signers live in function-local
 * statics, and a non-empty certificate marks one as ready, so a later suite in the same process
 * reuses it. A service must be taken down through Drop, which waits for a running signature before
 * it finalizes the module. Dialogs are answered by scripted steps, or by an event loop that runs
 * posted work and timer ticks on the calling thread.
 */
#include "SignActionsFixture.h"

#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/FileContents.h"
#include "tests/ui/FakeWindow.h"
#include "ui/KeypadDialogs.h"
#include "ui/PinDialogs.h"

namespace kx::test {

namespace {

Signer& AliceSigner() {
  static Signer signer{"Alice Chen", "5A5A01", {}};
  return signer;
}

Signer& WangSigner() {
  static Signer signer{"王小明", "7B7B02", {}};
  return signer;
}

}  // namespace

void SignActions::SetUpTestSuite() {
  SoftHsmToken& token = SharedSoftHsmToken();
  ASSERT_FALSE(token.UserPin().empty());
  // The pairs hold pointers, so the identity is written into the static signer and not into a copy
  // that ends with the loop.
  for (auto [signer, id] : {std::pair{&AliceSigner(), "A1"}, std::pair{&WangSigner(), "B2"}}) {
    if (!signer->identity.certificate.empty()) continue;
    signer->identity = token.AddIdentity(id, "Signer " + std::string(id), {signer->commonName, signer->serial});
    ASSERT_FALSE(signer->identity.certificate.empty());
  }
}

// Reads two digits at a time, so empty text gives no bytes and an odd last digit is left out:
// "0A1" gives the single byte 0A. std::stoul throws on a pair that does not start with a digit.
Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// What `openssl cms -cmsout -print` shows of a SignPKCS7 answer.
std::string PrintedCms(const std::string& base64) {
  TempDir dir("kx-cms-print-");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // openssl reads it. The option -A below makes the tool take the Base64 as one long line.
  std::ofstream(dir.path() / "signed.b64") << base64 << "\n";
  const auto log = dir.path() / "tool.log";
  RunProgram({"openssl", "base64", "-d", "-A", "-in", (dir.path() / "signed.b64").string(), "-out",
              (dir.path() / "signed.der").string()},
             log);
  RunProgram({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", (dir.path() / "signed.der").string()},
             log);
  return ReadFileText(log);
}

void SignKeys::SetUpTestSuite() {
  // This function hides the one of the base class, so Alice and Wang are set up only through this
  // explicit call.
  SignActions::SetUpTestSuite();
  SoftHsmToken& token = SharedSoftHsmToken();
  for (KeyedSigner& signer : Signers()) {
    if (!signer.identity.certificate.empty()) continue;
    const std::string group = std::string(signer.name) == "P-256" ? "P-256" : "P-384";
    EvpPkeyPtr key(std::string(signer.name) == "RSA" ? EVP_RSA_gen(2048) : EVP_EC_gen(group.c_str()));
    ASSERT_NE(key, nullptr);
    // The id is "E" and the last digit of the serial, so 0E0E01 becomes E1. The three keys thus
    // get ids that differ from each other and from A1 and B2.
    const std::string id = "E" + signer.serial.substr(signer.serial.size() - 1);
    signer.identity.key = token.ImportKeyPair(key.get(), id, std::string("Keyed ") + signer.name);
    // The certificate is filled in last because its presence is what makes a later call skip this
    // signer.
    signer.identity.certificate =
        token.AddCertificate(signer.identity.key, {std::string("Keyed ") + signer.name, signer.serial});
    ASSERT_FALSE(signer.identity.certificate.empty()) << signer.name;
  }
}

std::vector<KeyedSigner>& SignKeys::Signers() {
  static std::vector<KeyedSigner> signers{{"RSA", "0E0E01", {}}, {"P-256", "0E0E02", {}}, {"P-384", "0E0E03", {}}};
  return signers;
}

::testing::AssertionResult SignKeys::Verifies(const KeyedSigner& signer, const std::string& hash,
                                              const Bytes& signature, const std::string& text) {
  TempDir dir("kx-verify-");
  WriteFile(dir.path() / "key.der", signer.identity.key.publicKeyDer);
  WriteFile(dir.path() / "sig.bin", signature);
  WriteFile(dir.path() / "text.bin", Bytes(text.begin(), text.end()));
  std::string digest = "-" + hash;
  // Removes every dash, the one just added included: "SHA-256" becomes "SHA256", and the command
  // below puts a single dash in front again.
  std::erase(digest, '-');
  const auto log = dir.path() / "tool.log";
  const int rc =
      RunProgram({"openssl", "dgst", "-" + digest, "-keyform", "DER", "-verify", (dir.path() / "key.der").string(),
                  "-signature", (dir.path() / "sig.bin").string(), (dir.path() / "text.bin").string()},
                 log);
  if (rc == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << ReadFileText(log);
}

const Signer& SignActions::Alice() { return AliceSigner(); }
const Signer& SignActions::Wang() { return WangSigner(); }

void SignActions::MakeService(std::vector<std::pair<std::string, std::string>> modules) {
  // The previous service goes first, so that two services do not hold the token module at the same
  // time.
  Drop();
  DeploymentSettings settings;
  for (auto& [model, path] : modules) settings.modules[model] = path;
  service = std::make_unique<ActionHarness>(settings, &host);
}

// The order matters: a signing task may still be using the session, so it is awaited before the
// module is finalized, and the service is destroyed last. Without a service this does nothing, so
// a test may call it before TearDown does.
void SignActions::Drop() {
  if (!service) return;
  service->session.WaitForSignTask();
  service->session.token().finalize_token(true);
  service.reset();
}

std::vector<std::string> SignActions::Answer::result() const {
  std::vector<std::string> out;
  if (!hasResult()) return out;
  for (const auto& item : body.at("result")) out.push_back(item.get<std::string>());
  return out;
}

SignActions::Answer SignActions::SendRaw(const std::string& body) {
  Answer answer;
  static_cast<ActionAnswer&>(answer) = service->SendBody(body);
  return answer;
}

SignActions::Answer SignActions::Send(const std::string& action, const nlohmann::json& data, nlohmann::json options) {
  // options is a copy, and an "action" or "data" entry already in it is overwritten.
  options["action"] = action;
  options["data"] = data;
  return SendRaw(options.dump());
}

SignActions::Answer SignActions::Load(const std::string& model) {
  return SendRaw(nlohmann::json{{"action", "LoadLib"}, {"data", {{"model", model}}}}.dump());
}

ScriptedDialogHost::Step SignActions::Keypad(std::string pin) {
  return [pin](TokenWindowController& controller) {
    auto& pad = dynamic_cast<ShowExGrdWindowController&>(controller);
    // The captcha is read from the controller itself. The confirm key is then looked up by its
    // tag, so its place on the pad does not matter.
    pad.tfPin = pad.captcha;
    pad.tfPassword = pin;
    for (std::size_t k = 0; k < kPadKeys; ++k) {
      if (pad.btnNumArray[k].tag == kConfirmKeyTag) pad.btnNumClicked(k);
    }
  };
}

::testing::AssertionResult SignedBy(const std::string& hex, const Signer& signer, const std::string& text) {
  // 512 digits are 256 bytes, the length of a signature by a 2048-bit RSA key.
  if (hex.size() != 512) return ::testing::AssertionFailure() << "length " << hex.size();
  Bytes signature;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const std::string pair = hex.substr(i, 2);
    // std::stoul would also accept lower-case digits, so the alphabet is checked before the
    // conversion.
    if (pair.find_first_not_of("0123456789ABCDEF") != std::string::npos) {
      return ::testing::AssertionFailure() << "not upper-case hex: " << pair;
    }
    signature.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
  }
  const Bytes data(text.begin(), text.end());
  if (!VerifySha256RsaPkcs1(signer.identity.key.publicKeyDer, data, signature)) {
    return ::testing::AssertionFailure() << "does not verify with the key of " << signer.commonName;
  }
  return ::testing::AssertionSuccess();
}

CmsCheck VerifyWithOpenSsl(const std::string& base64) {
  CmsCheck check;
  TempDir dir("kx-cms-");
  const auto der = dir.path() / "signed.der";
  const auto ca = dir.path() / "ca.pem";
  const auto content = dir.path() / "content.bin";
  const auto certs = dir.path() / "certs.pem";
  const auto log = dir.path() / "tool.log";
  {
    std::ofstream b64(dir.path() / "signed.b64");
    b64 << base64 << "\n";
  }
  if (RunProgram({"openssl", "base64", "-d", "-A", "-in", (dir.path() / "signed.b64").string(), "-out", der.string()},
                 log) != 0) {
    return check;
  }
  const Bytes caDer = SharedSoftHsmToken().Ca().CertificateDer();
  {
    std::ofstream out(dir.path() / "ca.der", std::ios::binary);
    out.write(reinterpret_cast<const char*>(caDer.data()), static_cast<std::streamsize>(caDer.size()));
  }
  RunProgram({"openssl", "x509", "-inform", "DER", "-in", (dir.path() / "ca.der").string(), "-out", ca.string()}, log);
  // -binary keeps openssl from translating line ends, so the content can be compared byte for
  // byte. The CA was converted to PEM above because -CAfile reads that form.
  check.verified = RunProgram({"openssl", "cms", "-verify", "-inform", "DER", "-in", der.string(), "-CAfile",
                               ca.string(), "-binary", "-out", content.string()},
                              log) == 0;
  check.toolOutput = ReadFileText(log);
  check.content = ReadFileBytes(content);
  if (RunProgram({"openssl", "pkcs7", "-inform", "DER", "-in", der.string(), "-print_certs", "-out", certs.string()},
                 log) == 0) {
    if (FILE* f = std::fopen(certs.c_str(), "r")) {
      // PEM_read_X509 skips the text between the PEM blocks and returns null when none is left,
      // which ends the loop. i2d_X509 allocates the buffer because out is null, so it is released
      // with OPENSSL_free.
      while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
        unsigned char* out = nullptr;
        const int length = i2d_X509(cert, &out);
        if (length > 0) check.certificates.emplace_back(out, out + length);
        OPENSSL_free(out);
        X509_free(cert);
      }
      std::fclose(f);
    }
  }
  return check;
}

void FastClock::SleepFor(std::chrono::milliseconds duration) {
  // The full duration is counted while the thread sleeps about a millisecond: ten waits of 100 ms
  // add 1000 here and take roughly 10 ms.
  elapsedMs += duration.count();
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::int32_t EventLoopHost::ShowWindowWithController(TokenWindowController& controller) {
  shown.push_back(controller.windowNibName());
  FakeWindow window(controller);
  controller.attachWindow(&window);
  controller.loadWindowIfNeeded();
  if (user) user(controller);
  // The limit is measured in real time and not on clock, so a dialog that does not close ends
  // after 60 seconds however fast the test's clock runs.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!window.closed && std::chrono::steady_clock::now() < limit) {
    if (window.RunPosted() > 0) continue;
    // Nothing posted: on to the next tick, or a moment's wait for the other threads' posts.
    const auto wait = window.NextTickIn().value_or(std::chrono::milliseconds(1));
    clock->SleepFor(wait);
    window.Advance(wait);
  }
  // Also closes a window that ran into the time limit. The controller is detached before the
  // return because the window is a local object.
  window.Close();
  controller.detachWindow();
  return controller.windowEvent();
}

}  // namespace kx::test
