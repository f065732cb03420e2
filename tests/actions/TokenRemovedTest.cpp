// A token pulled out in the middle of an action's work, for each family that reads or changes the
// token: the fault module forwards to the process's SoftHSM token and takes the token out at a
// chosen call of the work (KX_FAULT_ABSENT "C_Name@N"), closing its sessions as a real reader
// does. Each action answers the module's code with a message; with the token back, LoadLib in the
// same service object makes the same action work again.
#include <algorithm>
#include <fstream>
#include <iterator>

#include "LibraryActionsFixture.h"
#include "tests/support/FileContents.h"

namespace kx::test {
namespace {

using json = nlohmann::json;

constexpr const char* kSignerName = "Removal Signer";
constexpr const char* kSignerSerial = "7E01";

class TokenRemoved : public LibraryActions {
 protected:
  static void SetUpTestSuite() {
    SoftHsmToken& token = SharedSoftHsmToken();
    identity() = token.AddIdentity("7E", "Removal", {kSignerName, kSignerSerial});
    ASSERT_FALSE(identity().certificate.empty());
    // As a PKCS#7 bundle, as a certification authority hands it back.
    // A key pair without a certificate, and the certificate installCert is to store for it.
    const TokenKeyPair bare = token.AddKeyPair("7F", "Removal Enrolled");
    ASSERT_FALSE(bare.modulus.empty());
    const Bytes renewed = token.Ca().Issue(bare.key.get(), {"Removal Enrolled", "7F01"});
    ASSERT_FALSE(renewed.empty());
    const auto der = token.Folder() / "removal-signer.der";
    std::ofstream(der, std::ios::binary)
        .write(reinterpret_cast<const char*>(renewed.data()), static_cast<std::streamsize>(renewed.size()));
    const auto pem = token.Folder() / "removal-signer.pem";
    const auto p7b = token.Folder() / "removal-signer.p7b";
    const auto log = token.Folder() / "removal-openssl.log";
    ASSERT_EQ(RunProgram({"openssl", "x509", "-inform", "DER", "-in", der.string(), "-out", pem.string()}, log), 0);
    ASSERT_EQ(RunProgram({"openssl", "crl2pkcs7", "-nocrl", "-certfile", pem.string(), "-out", p7b.string()}, log), 0);
    bundle() = ReadFileText(p7b);
  }
  void SetUp() override { UseModule(FaultModulePath()); }

  static SoftHsmToken::Identity& identity() {
    static SoftHsmToken::Identity value;
    return value;
  }
  static std::string& bundle() {
    static std::string value;
    return value;
  }

  FaultSession fault;
};

struct RemovalCase {
  const char* family;
  const char* action;
  json request;                  // the whole request
  bool logIn;                    // CheckPassword with the PIN first
  const char* goesOut;           // the call at which the token goes out
  const char* code;              // the answer while it is out
  bool message;                  // whether that answer carries a message (SignPKCS7 keeps the token's to itself)
  int pinDialogs = 0;            // login dialogs the action opens (the PIN typed and confirmed)
  bool outBeforeDialog = false;  // the token goes out before the action would ask for the PIN
};

TEST_F(TokenRemoved, EachFamilyAnswersTheModulesCodeAndLoadLibRecovers) {
  const json pkcs10 = {{"commonName", "Removal Request"}, {"keyLength", 1024}};
  const json bySerial = {{"serialNumber", kSignerSerial}};
  const json card = {{"user_id", "A123456789"}, {"organization_id", "ORG42"}};
  const json pins = {{"old_password", Pin()}, {"new_password", Pin()}};
  const RemovalCase cases[] = {
      // Inventory reads: the search itself, and the first certificate read after it.
      {"inventory",
       "selectCertificateBySerialNum",
       {{"action", "selectCertificateBySerialNum"}, {"data", bySerial}},
       false,
       "C_GetAttributeValue@1",
       "0x32",
       true},
      {"inventory",
       "selectCertificateByCN",
       {{"action", "selectCertificateByCN"}, {"data", {{"commonName", kSignerName}}}},
       false,
       "C_FindObjects@1",
       "0x32",
       true},
      // The whole inventory (get_all_certificates), read by GetDiffCertByCN.
      {"inventory",
       "GetDiffCertByCN",
       {{"action", "GetDiffCertByCN"}, {"data", {{"SearchCN", "Removal"}}}},
       false,
       "C_FindObjects@1",
       "0x32",
       true},
      {"inventory",
       "GetDiffCertByCN",
       {{"action", "GetDiffCertByCN"}, {"data", {{"SearchCN", "Removal"}}}},
       false,
       "C_GetAttributeValue@1",
       "0x32",
       true},
      // Key generation: the generation itself, then signing the request for the new key pair.
      {"key generation",
       "createPKCS10",
       {{"action", "createPKCS10"}, {"data", pkcs10}},
       true,
       "C_GenerateKeyPair@1",
       "0x32",
       true},
      {"key generation",
       "createPKCS10",
       {{"action", "createPKCS10"}, {"data", pkcs10}},
       true,
       "C_Sign@1",
       "0x32",
       true},
      // Card writes: after the old object was removed, after the first of several objects.
      {"card write",
       "setCardSN",
       {{"action", "setCardSN"}, {"data", {{"serial_number", "RM-0001"}}}},
       true,
       "C_CreateObject@1",
       "0x32",
       true},
      {"card write", "makeCard", {{"action", "makeCard"}, {"data", card}}, true, "C_CreateObject@2", "0x32", true},
      {"card write", "makeCard", {{"action", "makeCard"}, {"data", card}}, true, "C_GenerateKeyPair@1", "0x32", true},
      {"card write", "SetPassword", {{"action", "SetPassword"}, {"data", pins}}, true, "C_SetPIN@1", "0x32", true},
      {"card write",
       "installCert",
       {{"action", "installCert"}, {"data", {{"certificate", bundle()}}}},
       true,
       "C_CreateObject@1",
       "0x32",
       true},
      // Signing: the search for the signer (before the PIN is asked), after the first of two
      // signatures, and the one signature of SignPKCS7.
      {"signing",
       "Sign",
       {{"action", "Sign"}, {"data", {"one"}}, {"serialNo", kSignerSerial}},
       false,
       "C_FindObjects@1",
       "0x32",
       true,
       1,
       true},
      {"signing",
       "Sign",
       {{"action", "Sign"}, {"data", {"one", "two"}}, {"serialNo", kSignerSerial}},
       false,
       "C_Sign@2",
       "0x32",
       true,
       1},
      {"signing",
       "SignPKCS7",
       {{"action", "SignPKCS7"}, {"data", {"one"}}, {"serialNo", kSignerSerial}},
       false,
       "C_Sign@1",
       "0x32",
       false,
       1},
  };
  ASSERT_FALSE(bundle().empty());
  ActionHarness* const first = service.get();
  for (const RemovalCase& c : cases) {
    SCOPED_TRACE(std::string(c.family) + ": " + c.action + ", out at " + c.goesOut);
    fault.Clear();
    ASSERT_EQ(LoadETokenModule().code(), "0");
    if (c.logIn) {
      ASSERT_EQ(Send("CheckPassword", {{"password", Pin()}}).code(), "0");
    }
    if (!c.outBeforeDialog) {
      for (int i = 0; i < c.pinDialogs; ++i) host.Then(TypePin(Pin()));
    }
    fault.ClearCalls();
    fault.SetTokenAbsent(c.goesOut);
    const Answer out = Send(c.request);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.code(), c.code) << out.body.dump();
    EXPECT_EQ(out.message().empty(), !c.message) << out.body.dump();
    EXPECT_FALSE(out.body.contains("result")) << out.body.dump();
    // The token went out in the middle: calls of the work were answered before it.
    const auto calls = fault.Calls();
    const std::string outAt = std::string(c.goesOut).substr(0, std::string(c.goesOut).find('@'));
    const auto wentOut = std::find_if(calls.begin(), calls.end(), [&](const std::string& line) {
      return line.rfind(outAt + " ", 0) == 0 && line.find("-> 0x32") != std::string::npos;
    });
    ASSERT_NE(wentOut, calls.end());
    EXPECT_TRUE(std::any_of(calls.begin(), wentOut, [](const std::string& line) {
      return line.rfind("C_GetSlotList", 0) != 0 && line.find("-> 0x0") != std::string::npos;
    }));

    // The token is back: LoadLib in the same service object, and the same action works again.
    fault.Clear();
    ASSERT_EQ(service.get(), first);
    const Answer reloaded = LoadETokenModule();
    EXPECT_EQ(reloaded.code(), "0") << reloaded.body.dump();
    if (c.logIn) {
      EXPECT_EQ(Send("CheckPassword", {{"password", Pin()}}).code(), "0");
    }
    for (int i = 0; i < c.pinDialogs; ++i) host.Then(TypePin(Pin()));
    const Answer again = Send(c.request);
    EXPECT_EQ(again.code(), "0") << again.body.dump();
    EXPECT_EQ(host.pendingSteps(), 0u);
    EXPECT_EQ(host.shown.size(), static_cast<std::size_t>((c.outBeforeDialog ? 1 : 2) * c.pinDialogs));
    host.shown.clear();
  }
}

}  // namespace
}  // namespace kx::test
