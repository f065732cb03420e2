// OrbPKCS11Utility against the fault-injecting test module (forwarding to SoftHSM): the module
// answers that SoftHSM never gives, left-out entry points, and the exact order of calls.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/support/FaultModule.h"
#include "tests/token/TokenTestSupport.h"

namespace kx::test {
namespace {

using Names = std::vector<std::string>;

// The key pair is made once, on the first call, and then shared by the tests of this program.
// Making it writes the key and a certificate with the same ID and label to the shared token, so
// searches for a certificate or a private key find something.
TokenKeyPair& Key() {
  static TokenKeyPair key = [] {
    TokenKeyPair k = SharedSoftHsmToken().AddKeyPair("01", "fault key");
    SharedSoftHsmToken().AddCertificate(k, {"Fault User", "99"});
    return k;
  }();
  return key;
}

// Names of the recorded calls, without "load"/"unload" unless asked.
Names CallsOnly(const Names& all) {
  Names out;
  // rfind with start position 0 can match at the very beginning only, so this is a prefix test:
  // "C_Login" stays, "load" and "unload" go.
  std::copy_if(all.begin(), all.end(), std::back_inserter(out),
               [](const std::string& n) { return n.rfind("C_", 0) == 0; });
  return out;
}

// Each test gets its own FaultSession and its own utility object with the module already loaded,
// but the token behind them is shared. Whatever a test writes to or deletes from the token is seen
// by the tests after it.
class Fault : public ::testing::Test {
 protected:
  // Calling Key() here fills the token, and sets SOFTHSM2_CONF with it, before SetUp loads the
  // module for the first test.
  static void SetUpTestSuite() { ASSERT_FALSE(Key().modulus.empty()); }
  void SetUp() override { ASSERT_EQ(Load(p11, FaultModulePath()), CKR_OK); }
  // No session has to be opened first: login_token initialises the module and finds a slot itself,
  // as the recorded calls in LoginAnsweredAlreadyLoggedInCountsAsLoggedIn show. The raw code is
  // returned so that tests can also expect refusals.
  CK_RV Login() {
    const std::string& pin = SharedSoftHsmToken().UserPin();
    return p11.login_token(U(pin), L(pin));
  }
  // Finds the handle by comparing the modulus, so it does not depend on labels or on handle
  // numbers. Log in first: the key is imported with CKA_PRIVATE and is invisible to a public
  // session. A failed search is recorded, but the test goes on.
  CK_OBJECT_HANDLE PrivateKey() {
    CK_OBJECT_HANDLE key = 0;
    EXPECT_EQ(p11.get_private_handle_by_key_modulus(&key, Key().modulus.data(), Key().modulus.size()), CKR_OK);
    return key;
  }

  FaultSession fault;  // before p11: the controls outlive the module's last call
  OrbPKCS11Utility p11;
};

TEST_F(Fault, ReloadLogsOutClosesFinalisesAndUnloadsInThatOrder) {
  ASSERT_EQ(Login(), CKR_OK);
  const CK_SLOT_ID slot = p11.slot_id();
  fault.ClearCalls();
  ASSERT_EQ(Load(p11, FaultModulePath()), CKR_OK);
  Names expected = {"C_Logout", "C_CloseAllSessions", "C_Finalize", "unload", "load"};
  if (!kFaultModuleUnloads) expected.resize(3);
  EXPECT_EQ(fault.CallNames(), expected);
  EXPECT_EQ(fault.Calls()[1].rfind("C_CloseAllSessions " + std::to_string(slot), 0), 0u);
  EXPECT_EQ(p11.slot_id(), OrbPKCS11Utility::kNoSlot);
  EXPECT_EQ(p11.session_handle(), 0u);
  EXPECT_FALSE(p11.logged_in());
  EXPECT_STREQ(p11.last_error_message(), "after call LoadLibraryExA\n");
}

TEST_F(Fault, FinalizeWithUnloadFollowsTheSameOrder) {
  ASSERT_EQ(Login(), CKR_OK);
  fault.ClearCalls();
  EXPECT_EQ(p11.finalize_token(true), CKR_OK);
  Names expected = {"C_Logout", "C_CloseAllSessions", "C_Finalize", "unload"};
  // Cuts off "unload", as in the reload test.
  if (!kFaultModuleUnloads) expected.resize(3);
  EXPECT_EQ(fault.CallNames(), expected);
}

TEST_F(Fault, LogoutAndCloseResultsOfAReloadBecomeItsResult) {
  ASSERT_EQ(Login(), CKR_OK);
  fault.SetRules("C_CloseAllSessions=0x30");
  EXPECT_EQ(Load(p11, FaultModulePath()), 0x30u);
  EXPECT_TRUE(p11.library_loaded());
}

TEST_F(Fault, NoModuleCallBeforeALoadOrAfterAnUnload) {
  // Keep the test module mapped on our own, so that it can still record what reaches it.
  void* keep = dlopen(FaultModulePath(), RTLD_NOW);
  ASSERT_NE(keep, nullptr);
  p11.finalize_token(true);  // never initialised: C_Finalize answers 0x190
  ASSERT_FALSE(p11.library_loaded());
  OrbPKCS11Utility fresh;
  fault.ClearCalls();
  const std::string pin = "123456";
  for (OrbPKCS11Utility* w : {&p11, &fresh}) {
    unsigned char buffer[256];
    CK_ULONG length = sizeof buffer;
    CK_OBJECT_HANDLE handles[4];
    CK_ULONG count = 4;
    CK_OBJECT_HANDLE handle = 0;
    unsigned char* value = nullptr;
    CK_TOKEN_INFO info{};
    CK_ATTRIBUTE attr{CKA_VALUE, buffer, sizeof buffer};
    const std::vector<std::function<CK_RV()>> operations = {
        [&] { return w->initialize_token(&info); },
        [&] { return w->initialize_token_ex(); },
        [&] { return w->login_token(U(pin), L(pin)); },
        [&] { return w->login_token_ex(U(pin), L(pin)); },
        [&] { return w->change_token_pin(U(pin), L(pin), U(pin), L(pin)); },
        [&] { return w->get_slot_info(&count, handles); },
        [&] { return w->open_session(1); },
        [&] { return w->find_all_object_by_class(CKO_CERTIFICATE, handles, &count); },
        [&] { return w->find_certificate_by_label(U(pin), L(pin), &handle, &count); },
        [&] { return w->get_object_value_by_handle(1, &value, &length); },
        [&] { return w->get_attributes_by_handle(1, &attr, 1); },
        [&] { return w->get_public_key_value_by_handle(1, &value, &length, &value, &length); },
        [&] { return w->get_private_key_modulus_by_handle(1, &value, &length); },
        [&] { return w->get_private_handle_by_key_modulus(&handle, buffer, 16); },
        [&] { return w->sign_pkcs_by_private_key(1, buffer, 16, buffer, &length); },
        [&] { return w->sign_pkcs7_by_private_key(1, nullptr, 0, "SHA256", buffer, 16, buffer, &length); },
        [&] { return w->sign_pkcs7_by_private_key_TWCA(1, nullptr, 0, "SHA256", buffer, 16, buffer, &length); },
        [&] { return w->create_data_object(buffer, 1, buffer, 1, buffer, 1); },
        [&] { return w->create_rsa_keypair(buffer, 1, buffer, 1, buffer, 1, 1024); },
        [&] { return w->create_certificate(buffer, 1, buffer, 1, buffer, 1, buffer, 1); },
        [&] { return w->delete_object_by_handle(5); },
    };
    for (std::size_t i = 0; i < operations.size(); ++i) {
      count = 4;
      EXPECT_EQ(operations[i](), kx::kLibraryNotLoaded) << "operation #" << i;
    }
    EXPECT_EQ(w->close_session(), CKR_OK);
    EXPECT_EQ(w->finalize_token(true), CKR_OK);
  }
  EXPECT_EQ(CallsOnly(fault.CallNames()), Names{});
  dlclose(keep);
}

TEST_F(Fault, StaleSessionIsClosedAndReplaced) {
  ASSERT_EQ(Login(), CKR_OK);
  fault.SetRules("C_GetSessionInfo=0xB3");
  fault.ClearCalls();
  EXPECT_EQ(p11.initialize_token(nullptr), CKR_OK);
  EXPECT_EQ(CallsOnly(fault.CallNames()), (Names{"C_Initialize", "C_GetSlotList", "C_GetSlotList", "C_GetSessionInfo",
                                                 "C_CloseAllSessions", "C_OpenSession"}));
  EXPECT_NE(p11.session_handle(), 0u);
  EXPECT_STREQ(p11.last_error_message(), "[initialize_token] C_CloseAllSessions : 0");
}

TEST_F(Fault, TwcaSessionIsReusedWithoutAnyModuleCall) {
  p11.set_token_type(OrbPKCS11Utility::kTokenTypeTWCA);
  ASSERT_EQ(p11.initialize_token(nullptr), CKR_OK);
  fault.ClearCalls();
  CK_TOKEN_INFO info{};
  info.model[0] = 'Z';
  EXPECT_EQ(p11.initialize_token(&info), CKR_OK);
  EXPECT_EQ(p11.initialize_token_ex(), CKR_OK);
  EXPECT_EQ(fault.CallNames(), Names{});
  EXPECT_EQ(info.model[0], 'Z');
}

TEST_F(Fault, NoTokenPresent) {
  fault.SetSlots("0");
  // C_Initialize has succeeded by the time the empty slot list is noticed. That is why
  // initialize_token_ex below answers that the module is already initialised; the order of these
  // two calls matters.
  EXPECT_EQ(p11.initialize_token(nullptr), kx::kTokenNotPresent);
  EXPECT_STREQ(p11.last_error_message(), "");
  EXPECT_EQ(p11.initialize_token_ex(), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  // A start value other than 0 shows that the count is really written when there are no slots.
  CK_ULONG count = 99;
  CK_SLOT_ID slots[OrbPKCS11Utility::kMaxSlots];
  EXPECT_EQ(p11.get_slot_info(&count, slots), CKR_OK);
  EXPECT_EQ(count, 0u);
  // With the same empty slot list, a null count pointer changes the answer from CKR_OK to
  // kTokenNotPresent.
  EXPECT_EQ(p11.get_slot_info(nullptr, slots), kx::kTokenNotPresent);
}

TEST_F(Fault, MoreThan256SlotsKeepsTheFirst256) {
  fault.SetSlots("300");
  ASSERT_EQ(p11.initialize_token(nullptr), CKR_OK) << p11.last_error_message();
  EXPECT_STREQ(p11.last_error_message(), "[initialize_token] C_GetSlotList Token count is 300");
  const CK_SLOT_ID first = p11.slot_id();
  CK_ULONG count = 0;
  CK_SLOT_ID slots[OrbPKCS11Utility::kMaxSlots + 1] = {};
  slots[OrbPKCS11Utility::kMaxSlots] = 0xDEAD;
  ASSERT_EQ(p11.get_slot_info(&count, slots), CKR_OK);
  EXPECT_EQ(count, OrbPKCS11Utility::kMaxSlots);
  EXPECT_EQ(slots[0], first);
  EXPECT_EQ(slots[OrbPKCS11Utility::kMaxSlots - 1], 0x7000u + 255);
  EXPECT_EQ(slots[OrbPKCS11Utility::kMaxSlots], 0xDEADu);
}

TEST_F(Fault, LoginAnsweredAlreadyLoggedInCountsAsLoggedIn) {
  fault.SetRules("C_Login=0x100");
  EXPECT_EQ(Login(), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_TRUE(p11.logged_in());
  fault.Clear();
  fault.ClearCalls();
  EXPECT_EQ(Login(), CKR_OK);  // a second login logs out first
  EXPECT_EQ(CallsOnly(fault.CallNames()),
            (Names{"C_Initialize", "C_GetSlotList", "C_GetSlotList", "C_GetSessionInfo", "C_Logout", "C_Login"}));
  EXPECT_NE(fault.Calls().back().find("user=1"), std::string::npos);
}

// Module answers SoftHSM would not give, one row per failing step.
TEST_F(Fault, ModuleCodesPassThroughWithTheirMessage) {
  CK_OBJECT_HANDLE key = 0;
  struct Row {
    const char* rules;
    std::function<CK_RV(OrbPKCS11Utility&)> call;
    CK_RV code;
    const char* message;
  };
  unsigned char buffer[512] = {1, 2, 3};
  CK_ULONG length = sizeof buffer;
  const std::vector<Row> rows = {
      {"C_Initialize=0x6", [](auto& p) { return p.initialize_token(nullptr); }, 0x6,
       "[initialize_token] C_Initialize error:0x6"},
      {"C_Initialize=0x6", [](auto& p) { return p.initialize_token_ex(); }, 0x6,
       "[initialize_token_ex] C_Initialize error:0x6"},
      {"C_GetSlotList=0x30@1", [](auto& p) { return p.initialize_token(nullptr); }, 0x30,
       "[initialize_token] C_GetSlotList error:0x30"},
      {"C_GetSlotList=0x30@2", [](auto& p) { return p.initialize_token(nullptr); }, 0x30,
       "[initialize_token] C_GetSlotList error:0x30"},
      {"C_GetSlotList=0x30",
       [](auto& p) {
         CK_ULONG n;
         CK_SLOT_ID s[256];
         return p.get_slot_info(&n, s);
       },
       0x30, "[get_slot_info] C_GetSlotList error:0x30"},
      {"C_GetTokenInfo=0x30",
       [](auto& p) {
         CK_TOKEN_INFO i;
         return p.initialize_token(&i);
       },
       0x30, "[initialize_token] C_GetTokenInfo error:0x30"},
      {"C_GetSessionInfo=0xB3,C_OpenSession=0xB7", [](auto& p) { return p.initialize_token(nullptr); }, 0xB7,
       "[initialize_token] C_OpenSession error:0xB7"},
      {"C_OpenSession=0xB7", [](auto& p) { return p.open_session(p.slot_id()); }, 0xB7,
       "[open_session] C_OpenSession error:0xB7"},
      {"C_Login=0xA4", [](auto& p) { return p.login_token(U("1234"), 4); }, 0xA4, "[login_token] C_Login error:0xA4"},
      {"C_Login=0xA1", [](auto& p) { return p.login_token_ex(U("1234"), 4); }, 0xA1,
       "[login_token_ex] C_Login error:0xA1"},
      {"C_SignInit=0x68", [&](auto& p) { return p.sign_pkcs_by_private_key(key, buffer, 51, buffer, &length); }, 0x68,
       "[sign_pkcs_by_private_key] C_SignInit error:0x68"},
      {"C_Sign=0x150", [&](auto& p) { return p.sign_pkcs_by_private_key(key, buffer, 51, buffer, &length); }, 0x150,
       "[sign_pkcs_by_private_key] C_Sign error:0x150"},
      {"C_Sign=0x150",
       [&](auto& p) { return p.sign_pkcs7_by_private_key(key, nullptr, 0, "SHA256", buffer, 9, buffer, &length); },
       0x150, "[sign_pkcs7_by_private_key] C_Sign error:0x150"},
      {"C_Sign=0x150",
       [&](auto& p) { return p.sign_pkcs7_by_private_key_TWCA(key, nullptr, 0, "SHA256", buffer, 9, buffer, &length); },
       0x150, "[sign_pkcs7_by_private_key_TWCA] C_Sign error:0x150"},
      {"C_FindObjectsInit=0x30",
       [](auto& p) {
         CK_OBJECT_HANDLE h[3];
         CK_ULONG n = 3;
         return p.find_all_object_by_class(CKO_CERTIFICATE, h, &n);
       },
       0x30, "[find certificate] C_FindObjectsInit error:0x30."},
      {"C_FindObjects=0x30",
       [](auto& p) {
         CK_OBJECT_HANDLE h[3];
         CK_ULONG n = 3;
         return p.find_all_object_by_class(CKO_PUBLIC_KEY, h, &n);
       },
       0x30, "[find public key] C_FindObjects error:0x30."},
      {"C_FindObjectsFinal=0x30",
       [](auto& p) {
         CK_OBJECT_HANDLE h;
         CK_ULONG n;
         return p.find_private_key_by_label(U("x"), 1, &h, &n);
       },
       0x30, "[find private key] C_FindObjectsFinal error:0x30."},
      {"C_GetAttributeValue=0x12@1",
       [&](auto& p) {
         unsigned char* v;
         CK_ULONG n;
         return p.get_object_value_by_handle(key, &v, &n);
       },
       0x12, "[get_object_value_by_handle] C_GetAttributeValue(1) error:0x12"},
      {"C_GetAttributeValue=0x11@2",
       [&](auto& p) {
         unsigned char* v;
         CK_ULONG n;
         return p.get_private_key_modulus_by_handle(key, &v, &n);
       },
       0x11, "[get_private_key_modulus_by_handle] C_GetAttributeValue(2) error:0x11"},
      {"C_GetAttributeValue=0x11@2",
       [&](auto& p) {
         unsigned char *v, *w;
         CK_ULONG n, m;
         return p.get_public_key_value_by_handle(key, &v, &n, &w, &m);
       },
       0x11, "[get_public_key_value_by_handle] C_GetAttributeValue(2) error:0x11"},
      {"C_GetAttributeValue=0x12",
       [&](auto& p) {
         CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
         return p.get_attributes_by_handle(key, &a, 1);
       },
       0x12, "[get_attributes_by_handle] C_GetAttributeValue error:0x12"},
      {"C_CreateObject=0x30", [](auto& p) { return p.create_certificate(U("c"), 1, U("s"), 1, U("v"), 1, U("i"), 1); },
       0x30, "[create_certificate] C_CreateObject error:0x30"},
      {"C_CreateObject=0x30", [](auto& p) { return p.create_data_object(U("c"), 1, U("s"), 1, U("v"), 1); }, 0x30,
       "[create_data_object] C_CreateObject error:0x30"},
      {"C_DestroyObject=0x82", [&](auto& p) { return p.delete_object_by_handle(key + 1000); }, 0x82,
       "[delete_object_by_handle] C_DestroyObject error:0x82"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.rules) + " -> " + row.message);
    OrbPKCS11Utility fresh;
    ASSERT_EQ(Load(fresh, FaultModulePath()), CKR_OK);
    fault.Clear();
    const std::string& pin = SharedSoftHsmToken().UserPin();
    const CK_RV login = fresh.login_token(U(pin), L(pin));
    ASSERT_TRUE(login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN) << login;
    ASSERT_EQ(fresh.get_private_handle_by_key_modulus(&key, Key().modulus.data(), Key().modulus.size()), CKR_OK);
    fault.SetRules(row.rules);
    length = sizeof buffer;
    EXPECT_EQ(row.call(fresh), row.code);
    EXPECT_EQ(fresh.last_error_code(), row.code);
    EXPECT_STREQ(fresh.last_error_message(), row.message);
    fault.Clear();
  }
}

// A module that reports more bytes than it wrote into the buffers of a read: the read fails
// rather than hand out a length beyond its buffer, and the TWCA block keeps to 256 bytes.
TEST_F(Fault, OverstatedAttributeLengthsAreNotTrusted) {
  ASSERT_EQ(Login(), CKR_OK);
  const CK_OBJECT_HANDLE key = PrivateKey();
  CK_OBJECT_HANDLE certificates[4];
  CK_ULONG count = 4;
  ASSERT_EQ(p11.find_all_object_by_class(CKO_CERTIFICATE, certificates, &count), CKR_OK);
  struct Row {
    // The read, its length (or handle) out-parameter given: never written by the refused read.
    std::function<CK_RV(OrbPKCS11Utility&, CK_ULONG&)> call;
    const char* message;
  };
  const std::vector<Row> rows = {
      {[&](auto& p, CK_ULONG& n) {
         unsigned char* v = nullptr;
         return p.get_object_value_by_handle(certificates[0], &v, &n);
       },
       "[get_object_value_by_handle] C_GetAttributeValue(2) error:0x150"},
      {[&](auto& p, CK_ULONG& n) {
         unsigned char *v = nullptr, *w = nullptr;
         CK_ULONG m = 0;
         return p.get_public_key_value_by_handle(key, &v, &n, &w, &m);
       },
       "[get_public_key_value_by_handle] C_GetAttributeValue(2) error:0x150"},
      {[&](auto& p, CK_ULONG& n) {
         unsigned char* v = nullptr;
         return p.get_private_key_modulus_by_handle(key, &v, &n);
       },
       "[get_private_key_modulus_by_handle] C_GetAttributeValue(2) error:0x150"},
      {[&](auto& p, CK_ULONG& h) {
         return p.get_private_handle_by_key_modulus(&h, Key().modulus.data(), Key().modulus.size());
       },
       "[get_private_key_modulus_by_handle] C_GetAttributeValue(2) error:0x150"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    fault.Clear();
    unsigned char* v = nullptr;
    CK_ULONG n = 0;
    ASSERT_EQ(p11.get_object_value_by_handle(certificates[0], &v, &n), CKR_OK);
    ASSERT_EQ(p11.get_private_key_modulus_by_handle(key, &v, &n), CKR_OK);
    fault.SetAttributeGrowth("8");
    CK_ULONG handedOut = 0;
    EXPECT_EQ(row.call(p11, handedOut), CKR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(p11.last_error_message(), row.message);
    EXPECT_EQ(handedOut, 0u);
  }

  p11.set_token_type(OrbPKCS11Utility::kTokenTypeTWCA);
  unsigned char data[9] = {1, 2, 3};
  unsigned char signature[512];
  CK_ULONG length = sizeof signature;
  fault.ClearCalls();
  EXPECT_EQ(p11.sign_pkcs7_by_private_key(key, nullptr, 0, "SHA256", data, sizeof data, signature, &length), CKR_OK);
  EXPECT_EQ(length, 256u);
  const auto calls = fault.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().rfind("C_Sign len=256 ", 0), 0u) << calls.back();
}

TEST_F(Fault, FindObjectsFailureStillEndsTheSearch) {
  fault.SetRules("C_FindObjects=0x30");
  fault.ClearCalls();
  // No login is needed for the search to reach the module, as the calls are made up to
  // C_FindObjects either way.
  CK_OBJECT_HANDLE handles[3];
  CK_ULONG count = 3;
  EXPECT_EQ(p11.find_all_object_by_class(CKO_CERTIFICATE, handles, &count), 0x30u);
  Names names = fault.CallNames();
  ASSERT_GE(names.size(), 3u);
  // A session can have one search at a time. Without C_FindObjectsFinal after the failure, the
  // next C_FindObjectsInit on this session would be refused. Only the last three names are
  // compared because the session is set up before them.
  EXPECT_EQ(Names(names.end() - 3, names.end()), (Names{"C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal"}));
}

TEST_F(Fault, FailedKeyGenerationKeepsTheKeyHandles) {
  ASSERT_EQ(Login(), CKR_OK);
  ASSERT_EQ(p11.create_rsa_keypair(U("p"), 1, U("q"), 1, U("i"), 1, 1024), CKR_OK);
  const CK_OBJECT_HANDLE publicKey = p11.generated_public_key();
  const CK_OBJECT_HANDLE privateKey = p11.generated_private_key();
  ASSERT_NE(publicKey, 0u);
  ASSERT_NE(privateKey, 0u);
  fault.SetRules("C_GenerateKeyPair=0x30");
  EXPECT_EQ(p11.create_rsa_keypair(U("p"), 1, U("q"), 1, U("i"), 1, 1024), 0x30u);
  EXPECT_STREQ(p11.last_error_message(), "[create_rsa_keypair] C_GenerateKeyPair error:0x30");
  EXPECT_EQ(p11.generated_public_key(), publicKey);
  EXPECT_EQ(p11.generated_private_key(), privateKey);
  fault.Clear();
  EXPECT_EQ(p11.delete_object_by_handle(publicKey), CKR_OK);
  EXPECT_EQ(p11.delete_object_by_handle(privateKey), CKR_OK);
}

TEST_F(Fault, DeletingTheNullHandleCallsNoModuleFunction) {
  fault.ClearCalls();
  // Refused before the module is even initialised, so the record stays empty.
  EXPECT_EQ(p11.delete_object_by_handle(0), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(fault.CallNames(), Names{});
}

TEST_F(Fault, SigningSendsTheMechanismAndBlockOfEachForm) {
  ASSERT_EQ(Login(), CKR_OK);
  const CK_OBJECT_HANDLE key = PrivateKey();
  const Bytes data(200, 'd');
  const Bytes digest = Sha256(data);
  auto hex = [](const Bytes& b) {
    std::string out;
    char two[3];
    for (auto c : b) {
      std::snprintf(two, sizeof two, "%02X", c);
      out += two;
    }
    return out;
  };
  unsigned char signature[512];
  CK_ULONG length = sizeof signature;

  fault.ClearCalls();
  ASSERT_EQ(p11.sign_pkcs7_by_private_key(key, nullptr, 0, "SHA256", data.data(), data.size(), signature, &length),
            CKR_OK);
  Names calls = fault.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_NE(calls[calls.size() - 2].find("C_SignInit mech=0x40"), std::string::npos);
  EXPECT_NE(calls.back().find("C_Sign len=200 data=" + hex(data)), std::string::npos);

  p11.set_token_type(OrbPKCS11Utility::kTokenTypeTWCA);
  fault.ClearCalls();
  length = sizeof signature;
  ASSERT_EQ(p11.sign_pkcs7_by_private_key(key, nullptr, 0, "SHA256", data.data(), data.size(), signature, &length),
            CKR_OK);
  calls = fault.Calls();
  EXPECT_NE(calls[calls.size() - 2].find("C_SignInit mech=0x3 "), std::string::npos);
  const std::string& sign = calls.back();
  EXPECT_NE(sign.find("C_Sign len=256 data=0001FFFF"), std::string::npos) << sign;
  EXPECT_NE(sign.find("003031300D060960864801650304020105000420" + hex(digest) + " -> 0x0"), std::string::npos);
}

TEST_F(Fault, KeyPairAndCertificateIdsAsSentToTheModule) {
  ASSERT_EQ(Login(), CKR_OK);
  fault.SetRules("C_GenerateKeyPair=0x30,C_CreateObject=0x30");  // look at the call, keep the token clean
  const Bytes id = {0x42, 0x43};
  p11.create_rsa_keypair(U("p"), 1, U("q"), 1, id.data(), id.size(), 2048);
  EXPECT_NE(fault.Calls().back().find("pubId=4243 privId=4243"), std::string::npos);
  p11.set_token_type(OrbPKCS11Utility::kTokenTypeTWCA);
  p11.create_rsa_keypair(U("p"), 1, U("q"), 1, id.data(), id.size(), 2048);
  EXPECT_NE(fault.Calls().back().find("pubId=01 privId=01"), std::string::npos);
  // The certificate carries the ID it is given: that of the key it belongs to.
  p11.create_certificate(U("c"), 1, U("s"), 1, U("v"), 1, id.data(), id.size());
  EXPECT_NE(fault.Calls().back().find("types=0,80,1,3,101,102,11 id=4243"), std::string::npos) << fault.Calls().back();
}

// ---- the GoTrust module ---------------------------------------------------------------------------

class GoTrust : public Fault {
 protected:
  // Replaces the load in Fault::SetUp, because here the file name decides the behaviour and each
  // test picks its own through LoadAs.
  void SetUp() override {}
  CK_RV LoadAs(const std::string& name) {
    path = FaultSession::CopyModuleAs(FaultModulePath(), dir.path(), name).string();
    return Load(p11, path);
  }
  // Destroyed before the inherited p11, so the copied file is deleted while the module may still
  // be loaded. On Linux a mapped library stays usable after its file is removed.
  TempDir dir;
  std::string path;
};

TEST_F(GoTrust, VendorCodesOfSetPinAreReducedToTheirLowByte) {
  struct Row {
    const char* file;
    CK_RV expected;
  };
  // The name is matched without regard to case: both spellings reduce 0x800000A0 to 0xA0, while
  // another module's code passes through whole.
  for (const Row& row : {Row{"GTTknP11.dll", 0xA0}, Row{"gttknp11.DLL", 0xA0}, Row{"libeToken.so", 0x800000A0}}) {
    SCOPED_TRACE(row.file);
    ASSERT_EQ(LoadAs(row.file), CKR_OK);
    // The rule answers in place of the token, so the shared user PIN stays as it is for later
    // tests.
    fault.SetRules("C_SetPIN=0x800000A0");
    const std::string pin = SharedSoftHsmToken().UserPin();
    EXPECT_EQ(p11.change_token_pin(U(pin), L(pin), U("7654321"), 7), row.expected);
    char expected[64];
    std::snprintf(expected, sizeof expected, "[change_token_pin] C_SetPIN error:0x%lX", row.expected);
    // The message carries the code after the reduction, the same value that is returned.
    EXPECT_STREQ(p11.last_error_message(), expected);
    fault.Clear();
  }
}

TEST_F(GoTrust, TheModuleIsFinalisedButNeverUnloaded) {
  ASSERT_EQ(LoadAs("GtTknP11.DLL"), CKR_OK);
  ASSERT_EQ(Login(), CKR_OK);
  fault.ClearCalls();
  EXPECT_EQ(p11.finalize_token(true), CKR_OK);
  EXPECT_EQ(fault.CallNames(), (Names{"C_Logout", "C_CloseAllSessions", "C_Finalize"}));
  EXPECT_TRUE(p11.library_loaded());
  EXPECT_NE(p11.functions().C_Initialize, nullptr);
  EXPECT_EQ(p11.initialize_token(nullptr), CKR_OK);  // still usable
}

TEST_F(GoTrust, TwcaChangePinLogsInWithTheOldPinFirst) {
  ASSERT_EQ(LoadAs("libTWCAPKCS11.so"), CKR_OK);
  p11.set_token_type(OrbPKCS11Utility::kTokenTypeTWCA);
  fault.SetRules("C_Login=0xA0,C_SetPIN=0xA0");
  fault.ClearCalls();
  const std::string pin = SharedSoftHsmToken().UserPin();
  EXPECT_EQ(p11.change_token_pin(U(pin), L(pin), U("7654321"), 7), CKR_PIN_INCORRECT);
  Names names = CallsOnly(fault.CallNames());
  EXPECT_EQ(Names(names.end() - 3, names.end()), (Names{"C_Logout", "C_Login", "C_SetPIN"}));
}

// ---- a module that leaves entry points out ----------------------------------------------------

TEST_F(Fault, MissingEntryPointsAreNeverCalled) {
  ASSERT_EQ(Load(p11, PartialFaultModulePath()), CKR_OK);
  EXPECT_TRUE(p11.library_loaded());
  EXPECT_NE(p11.functions().C_Login, nullptr);
  EXPECT_EQ(p11.functions().C_SetPIN, nullptr);
  EXPECT_EQ(p11.functions().C_Sign, nullptr);
  EXPECT_EQ(p11.functions().C_Encrypt, nullptr);
  ASSERT_EQ(Login(), CKR_OK);
  const std::string pin = SharedSoftHsmToken().UserPin();
  EXPECT_EQ(p11.change_token_pin(U(pin), L(pin), U(pin), L(pin)), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_STREQ(p11.last_error_message(), "[change_token_pin] C_SetPIN error:0x54");

  ASSERT_EQ(Login(), CKR_OK);  // the PIN change logged the session out
  const CK_OBJECT_HANDLE key = PrivateKey();
  unsigned char data[51] = {}, signature[256];
  CK_ULONG length = sizeof signature;
  EXPECT_EQ(p11.sign_pkcs_by_private_key(key, data, sizeof data, signature, &length), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_STREQ(p11.last_error_message(), "[sign_pkcs_by_private_key] C_Sign error:0x54");
  EXPECT_EQ(p11.create_rsa_keypair(U("p"), 1, U("q"), 1, U("i"), 1, 1024), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(p11.delete_object_by_handle(key), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_STREQ(p11.last_error_message(), "[delete_object_by_handle] C_DestroyObject error:0x54");
}

// An operation that fails before it asks the module leaves no message of an earlier operation
// to be read as its own.
TEST_F(Fault, ARefusalBeforeAnyModuleCallLeavesNoEarlierMessage) {
  ASSERT_EQ(Login(), CKR_OK);
  const std::vector<std::pair<const char*, std::function<CK_RV(OrbPKCS11Utility&)>>> refusals = {
      {"delete_object_by_handle(0)", [](auto& p) { return p.delete_object_by_handle(0); }},
      {"get_token_info without room", [](auto& p) { return p.get_token_info(p.slot_id(), nullptr); }},
      {"get_mechanism_info without room", [](auto& p) { return p.get_mechanism_info(CKM_RSA_PKCS, nullptr); }},
  };
  for (const auto& [name, refusal] : refusals) {
    SCOPED_TRACE(name);
    fault.SetRules("C_CreateObject=0x30");
    ASSERT_EQ(p11.create_data_object(U("c"), 1, U("s"), 1, U("v"), 1), 0x30u);
    ASSERT_STRNE(p11.last_error_message(), "");
    fault.Clear();
    EXPECT_NE(refusal(p11), CKR_OK);
    EXPECT_STREQ(p11.last_error_message(), "");
  }
}

// ---- the module core under the wrapper --------------------------------------------------------

// A module object finalises the module when it goes only when it initialised it and did not
// finalise it since; an entry point the module leaves out is never called and is named.
TEST_F(Fault, TheModuleCoreFinalisesOnlyWhatItInitialised) {
  p11.release_library();  // the wrapper's own module (never initialised here) out of the way
  struct Case {
    const char* name;
    bool initialize;
    bool finalize;
    Names calls;
  };
  const Case cases[] = {
      {"initialised, then gone", true, false, {"C_Initialize", "C_Finalize"}},
      {"initialised and finalised, then gone", true, true, {"C_Initialize", "C_Finalize"}},
      {"never initialised", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    {
      auto module = p11::Module::Load(FaultModulePath(), RTLD_NOW | RTLD_LOCAL, reason);
      ASSERT_NE(module, nullptr) << reason;
      fault.ClearCalls();
      if (c.initialize) {
        EXPECT_EQ(module->Initialize().rv, CKR_OK);
      }
      if (c.finalize) {
        EXPECT_EQ(module->Finalize().rv, CKR_OK);
      }
    }
    EXPECT_EQ(CallsOnly(fault.CallNames()), c.calls);
  }

  std::string reason;
  auto partial = p11::Module::Load(PartialFaultModulePath(), RTLD_NOW | RTLD_LOCAL, reason);
  ASSERT_NE(partial, nullptr) << reason;
  fault.ClearCalls();
  const p11::Result sign = KX_P11(*partial, C_Sign, CK_SESSION_HANDLE{1}, nullptr, CK_ULONG{0}, nullptr, nullptr);
  EXPECT_TRUE(sign.missing);
  EXPECT_EQ(sign.rv, CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_STREQ(sign.function, "C_Sign");
  EXPECT_EQ(CallsOnly(fault.CallNames()), Names{});
  EXPECT_EQ(p11::Module::Load("/nonexistent/libnothing.so", RTLD_NOW, reason), nullptr);
  EXPECT_NE(reason.find("/nonexistent/libnothing.so"), std::string::npos) << reason;
}

}  // namespace
}  // namespace kx::test
