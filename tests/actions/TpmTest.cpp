// A second, independently written PKCS#11 module: the TPM 2.0 module (tpm2-pkcs11) on a private
// software TPM, loaded by the name Debian registers it under. The token's key is generated on the
// TPM by createPKCS10, its certificate issued with the openssl command line and stored by
// installCert; Sign and SignPKCS7 are verified with openssl.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "base/Hex.h"
#include "tests/support/ActionHarness.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/ScriptedDialogHost.h"
#include "tests/support/SoftHsmToken.h"
#include "token/ModuleRegistry.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kLabel = "Desk TPM";
constexpr const char* kUserPin = "246810";
constexpr const char* kSoPin = "13579246";

std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

class TpmModule : public ::testing::Test {
 protected:
  // One software TPM and token for the suite; the module reads where it is from the environment,
  // set here before any thread starts.
  static void SetUpTestSuite() {
    // Kept loaded for the life of the process, so that a leak report can name the module's own
    // frames after the agent's wrapper has unloaded it (tests/lsan.supp).
    static void* const keepLoaded = [] {
      const std::optional<std::string> module = RegisteredModulePath("tpm2_pkcs11");
      return module ? dlopen(module->c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    }();
    ASSERT_NE(keepLoaded, nullptr) << "tpm2_pkcs11 is not registered or cannot be loaded";
    sDir = std::make_unique<TempDir>("kx-tpm-");
    int status = -1;
    const std::string out = Shell("bash " KX_SOURCE_DIR "/tests/support/tpm-token.sh start " + Quoted(sDir->path()) +
                                      " '" + kLabel + "' " + kUserPin + " " + kSoPin + " 2>&1",
                                  &status);
    ASSERT_EQ(status, 0) << out;
    std::ifstream env(sDir->path() / "env");
    for (std::string line; std::getline(env, line);) {
      const auto equals = line.find('=');
      if (equals != std::string::npos) setenv(line.substr(0, equals).c_str(), line.substr(equals + 1).c_str(), 1);
    }
    // A CA of the test's own, made with the openssl command line.
    const fs::path& d = sDir->path();
    const std::string made = Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + Quoted(d / "ca.key") +
                                       " -out " + Quoted(d / "ca.pem") + " -subj '/CN=Kesto TPM Test CA' -days 30 2>&1",
                                   &status);
    ASSERT_EQ(status, 0) << made;
  }
  static void TearDownTestSuite() {
    if (sDir) Shell("bash " KX_SOURCE_DIR "/tests/support/tpm-token.sh stop " + Quoted(sDir->path()));
    sDir.reset();
  }
  void SetUp() override { service = std::make_unique<ActionHarness>(DeploymentSettings{}, &host); }
  void TearDown() override {
    if (service) service->session.token().finalize_token(true);
    service.reset();
  }

  ActionAnswer Send(const std::string& action, const json& data, json options = json::object()) {
    options["action"] = action;
    options["data"] = data;
    return service->SendBody(options.dump());
  }
  ActionAnswer LoadAndLogIn() {
    const ActionAnswer loaded = Send("LoadLib", {{"model", "tpm2_pkcs11"}});
    if (loaded.code() != "0") return loaded;
    return Send("CheckPassword", {{"password", kUserPin}});
  }
  static fs::path Path(const std::string& name) { return sDir->path() / name; }
  static std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(Path(name), std::ios::binary) << text;
    return Quoted(Path(name));
  }
  static std::string OpenSsl(const std::string& arguments, int* status = nullptr) {
    return Shell("openssl " + arguments + " 2>&1", status);
  }
  // The request an action answered (Base64 of a PKCS#10 request) checked with openssl, a
  // certificate for it issued by the test's CA with `serialHex` (`name`.pem), and the PKCS#7
  // bundle of it and the CA certificate, the CA's first when `caFirst`. Empty (and the test
  // failed) when a step fails.
  static std::string IssueBundle(const ActionAnswer& request, const std::string& name, const std::string& serialHex,
                                 bool caFirst) {
    const std::string csr =
        Write(name + ".csr", "-----BEGIN CERTIFICATE REQUEST-----\n" + request.body.at("result").get<std::string>() +
                                 "\n-----END CERTIFICATE REQUEST-----\n");
    const std::string ca = Quoted(Path("ca.pem"));
    const std::string issued = Quoted(Path(name + ".pem"));
    for (const std::string& arguments : {"req -verify -noout -in " + csr,
                                         "x509 -req -in " + csr + " -CA " + ca + " -CAkey " + Quoted(Path("ca.key")) +
                                             " -set_serial 0x" + serialHex + " -days 30 -out " + issued,
                                         "crl2pkcs7 -nocrl -certfile " + (caFirst ? ca : issued) + " -certfile " +
                                             (caFirst ? issued : ca) + " -out " + Quoted(Path(name + ".p7b"))}) {
      int status = -1;
      const std::string out = OpenSsl(arguments, &status);
      EXPECT_EQ(status, 0) << arguments << "\n" << out;
      if (status != 0) return {};
    }
    std::stringstream bundle;
    bundle << std::ifstream(Path(name + ".p7b")).rdbuf();
    return bundle.str();
  }

  // Sign and SignPKCS7 with the certificate of serial number `serialHex` (issued as `name`.pem),
  // the PIN typed in the dialog each time; each answer verified with openssl.
  void SignsAndSignsPkcs7With(const std::string& serialHex, const std::string& name) {
    host.Then(TypePin(kUserPin));
    const ActionAnswer signed_ = Send("Sign", {"hello from the TPM"}, {{"serialNo", serialHex}});
    ASSERT_EQ(signed_.code(), "0") << signed_.message();
    const std::string hex = signed_.body.at("result").at(0);
    std::string signature(hex.size() / 2, '\0');
    signature.resize(HexDecode(hex.data(), hex.size(), reinterpret_cast<unsigned char*>(signature.data())));
    Write("text", "hello from the TPM");
    Write("signature", signature);
    OpenSsl("x509 -in " + Quoted(Path(name + ".pem")) + " -pubkey -noout -out " + Quoted(Path(name + ".pub")));
    int status = -1;
    std::string out = OpenSsl("dgst -sha256 -verify " + Quoted(Path(name + ".pub")) + " -signature " +
                                  Quoted(Path("signature")) + " " + Quoted(Path("text")),
                              &status);
    EXPECT_EQ(status, 0) << out;

    host.Then(TypePin(kUserPin));
    const ActionAnswer pkcs7 = Send("SignPKCS7", {"a PKCS#7 text"}, {{"serialNo", serialHex}});
    ASSERT_EQ(pkcs7.code(), "0") << pkcs7.message();
    Write("signed.b64", pkcs7.body.at("result").at(0).get<std::string>());
    OpenSsl("base64 -d -A -in " + Quoted(Path("signed.b64")) + " -out " + Quoted(Path("signed.der")));
    out = OpenSsl("cms -verify -inform DER -in " + Quoted(Path("signed.der")) + " -CAfile " + Quoted(Path("ca.pem")) +
                      " -out " + Quoted(Path("content")),
                  &status);
    EXPECT_EQ(status, 0) << out;
    std::stringstream content;
    content << std::ifstream(Path("content")).rdbuf();
    EXPECT_EQ(content.str(), "a PKCS#7 text");
  }

  static inline std::unique_ptr<TempDir> sDir;
  ScriptedDialogHost host;
  std::unique_ptr<ActionHarness> service;
};

TEST_F(TpmModule, LoadLibByItsRegisteredNameAndTheLogin) {
  const ActionAnswer loaded = Send("LoadLib", {{"model", "tpm2_pkcs11"}});
  ASSERT_EQ(loaded.code(), "0") << loaded.message();
  // The module pads the model with NUL bytes; a page gets it padded with blanks, as the standard
  // has every token pad it.
  const std::string model = loaded.body.at("result").at("tokenModel");
  EXPECT_EQ(model.size(), 16u);
  EXPECT_EQ(model.find('\0'), std::string::npos);
  EXPECT_EQ(model.substr(0, model.find_last_not_of(' ') + 1), "SW   TPM");

  // A wrong PIN once (the TPM's lockout counts for the whole TPM: never more than a few tries).
  EXPECT_EQ(Send("CheckPassword", {{"password", "999999"}}).code(), "0xA0");
  EXPECT_FALSE(service->session.loggedIn());
  EXPECT_EQ(Send("CheckPassword", {{"password", kUserPin}}).code(), "0");
  EXPECT_TRUE(service->session.loggedIn());
}

// SetPassword: the right old PIN changes it (and back). With a wrong old PIN and no login, the
// module's C_SetPIN answers success and changes nothing; the agent sees that the new PIN does not
// open the token and tells the page the old PIN was wrong.
TEST_F(TpmModule, SetPasswordAndTheModulesAnswerToAWrongOldPin) {
  ASSERT_EQ(Send("LoadLib", {{"model", "tpm2_pkcs11"}}).code(), "0");
  EXPECT_EQ(Send("SetPassword", {{"old_password", kUserPin}, {"new_password", "112233"}}).code(), "0");
  EXPECT_EQ(Send("CheckPassword", {{"password", "112233"}}).code(), "0");
  EXPECT_EQ(Send("SetPassword", {{"old_password", "112233"}, {"new_password", kUserPin}}).code(), "0");
  EXPECT_EQ(Send("CheckPassword", {{"password", kUserPin}}).code(), "0");

  EXPECT_EQ(Send("SetPassword", {{"old_password", "999999"}, {"new_password", "445566"}}).code(), "0xA0");
  EXPECT_EQ(Send("CheckPassword", {{"password", kUserPin}}).code(), "0") << "the PIN did not change";
}

// createPKCS10 makes the key on the TPM; the certificate a CA issues for its request is stored by
// installCert; the certificate is then found by its serial number, and Sign and SignPKCS7 sign
// with the TPM's key.
TEST_F(TpmModule, EnrolThenSignAndSignPkcs7) {
  ASSERT_EQ(LoadAndLogIn().code(), "0");
  const ActionAnswer request = Send("createPKCS10", {{"commonName", "Desk User"}, {"keyLength", 2048}});
  ASSERT_EQ(request.code(), "0") << request.message();
  const std::string bundle = IssueBundle(request, "user", "7A11", false);
  ASSERT_FALSE(bundle.empty());
  const ActionAnswer installed = Send("installCert", {{"certificate", bundle}});
  ASSERT_EQ(installed.code(), "0") << installed.message();

  SignsAndSignsPkcs7With("7A11", "user");

  // The certificate found by its common name over every slot, the module's extra slot without an
  // initialised token included (it opens sessions, and its login fails: that slot is skipped).
  const ActionAnswer matched =
      Send("GetMatchedCN", {{"model", "tpm2_pkcs11"}, {"pswd", kUserPin}, {"SearchCN", "Desk"}});
  ASSERT_EQ(matched.code(), "0") << matched.message();
  EXPECT_EQ(matched.body.at("result"), json::array({"Desk User"}));
}

// The card layout of the card actions on the TPM module: the card serial number and identity
// values as data objects, the card key made on the TPM, its request, its certificate loaded and
// read back.
TEST_F(TpmModule, CardLayout) {
  ASSERT_EQ(LoadAndLogIn().code(), "0");
  ASSERT_EQ(Send("setCardSN", {{"serial_number", "EOI-TPM-1"}}).code(), "0");
  EXPECT_EQ(service->SendBody(R"({"action":"getCardSN"})").body.at("result"), "EOI-TPM-1");
  ASSERT_EQ(Send("makeCard", {{"user_id", "A123456789"}, {"organization_id", "Org One"}}).code(), "0");
  EXPECT_EQ(service->SendBody(R"({"action":"getSID"})").body.at("result"),
            (json{{"sid1", std::string("A123456789", 11)}, {"sid2", std::string("Org One", 8)}}));

  const ActionAnswer request = service->SendBody(R"({"action":"MakeRequestCertB64"})");
  ASSERT_EQ(request.code(), "0") << request.message();
  const std::string bundle = IssueBundle(request, "card", "5EED01", true);
  ASSERT_FALSE(bundle.empty());
  const ActionAnswer loaded = Send("LoadCertB64", {{"certificate", bundle}});
  ASSERT_EQ(loaded.code(), "0") << loaded.message();
  EXPECT_EQ(service->SendBody(R"({"action":"GetCertSN"})").body.at("result"), "5EED01");
}

// An EC P-256 key made on the TPM by createPKCS10 (tpm2-pkcs11 makes EC keys), its certificate
// stored by installCert next to it, and both sign actions with it.
TEST_F(TpmModule, EnrolAnEcKeyThenSignAndSignPkcs7) {
  ASSERT_EQ(LoadAndLogIn().code(), "0");
  const ActionAnswer request = Send("createPKCS10", {{"commonName", "Desk EC User"}, {"keyType", "EC"}});
  ASSERT_EQ(request.code(), "0") << request.message();
  const std::string bundle = IssueBundle(request, "ec-user", "7A12", false);
  ASSERT_FALSE(bundle.empty());
  const ActionAnswer installed = Send("installCert", {{"certificate", bundle}});
  ASSERT_EQ(installed.code(), "0") << installed.message();
  SignsAndSignsPkcs7With("7A12", "ec-user");
}

}  // namespace
}  // namespace kx::test
