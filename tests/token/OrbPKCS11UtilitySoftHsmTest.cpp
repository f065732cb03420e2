// OrbPKCS11Utility against a real PKCS#11 module (SoftHSM 2 on a private token folder).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/TokenObjects.h"
#include "tests/token/TokenTestSupport.h"

namespace kx::test {
namespace {

// One key pair with its certificate, written before the module is loaded.
struct Fixture {
  TokenKeyPair key;
  Bytes certificate;
};

// The function-local static runs its lambda once, on the first call, which writes the key pair and
// then a certificate for that key. The reference is mutable: SoftHsmCapacity assigns an empty
// Fixture through it, and after that a call returns the empty record without writing anything
// again.
Fixture& Token() {
  static Fixture fixture = [] {
    SoftHsmToken& token = SharedSoftHsmToken();
    Fixture f;
    f.key = token.AddKeyPair("01", "Kesto Key");
    f.certificate = token.AddCertificate(f.key, {"Alice", "1A2B"});
    return f;
  }();
  return fixture;
}

class SoftHsm : public ::testing::Test {
 protected:
  // Being the first use of Token() in this suite, this call does the writing, and SetUp loads the
  // module only afterwards.
  static void SetUpTestSuite() { ASSERT_FALSE(Token().certificate.empty()); }
  // GoogleTest builds a new fixture object for each test, so p11 starts fresh here. The token
  // itself is shared, which is why tests that change the PIN or store objects under their own
  // labels put things back before they end.
  void SetUp() override { ASSERT_EQ(Load(p11, kSoftHsmModule), CKR_OK); }
  // Returns the code instead of asserting, so that the caller chooses how to check it. No separate
  // initialize_token call is needed before it: tests go straight from Load to Login and then
  // search or sign.
  CK_RV Login() { return p11.login_token(U(Pin()), L(Pin())); }
  static const std::string& Pin() { return SharedSoftHsmToken().UserPin(); }

  // Finds the handle by the modulus recorded when the pair was written, so other private keys on
  // the token do not disturb it. Call it after Login. EXPECT is used because ASSERT cannot return
  // from a non-void function; on a failed lookup the caller gets 0, which several tests assert
  // against.
  CK_OBJECT_HANDLE PrivateKey() {
    CK_OBJECT_HANDLE key = 0;
    const Bytes& n = Token().key.modulus;
    EXPECT_EQ(p11.get_private_handle_by_key_modulus(&key, n.data(), n.size()), CKR_OK);
    return key;
  }
  // Builds the DER key from what the module returns, not from the recorded key. The utility
  // delivers exponent before modulus, while RsaPublicKeyDer takes the modulus first. Nothing is
  // freed here, and the exponent stays readable in p11.mExponent afterwards, which a later test
  // relies on.
  Bytes PublicKeyReadBack() {
    CK_OBJECT_HANDLE handle = 0;
    CK_ULONG found = 0;
    const std::string& label = Token().key.label;
    EXPECT_EQ(p11.find_public_key_by_label(U(label), L(label), &handle, &found), CKR_OK);
    unsigned char *e = nullptr, *n = nullptr;
    CK_ULONG eLen = 0, nLen = 0;
    EXPECT_EQ(p11.get_public_key_value_by_handle(handle, &e, &eLen, &n, &nLen), CKR_OK);
    return RsaPublicKeyDer(Span(n, nLen), Span(e, eLen));
  }

  OrbPKCS11Utility p11;
};

// ---- loading ------------------------------------------------------------------------------------

TEST_F(SoftHsm, LoadResolvesEveryEntryPointByName) {
  EXPECT_TRUE(p11.library_loaded());
  EXPECT_STREQ(p11.module_path(), kSoftHsmModule);
  EXPECT_STREQ(p11.last_error_message(), "after call LoadLibraryExA\n");
  const auto* entries = reinterpret_cast<void* const*>(&p11.functions().C_Initialize);
  for (std::size_t i = 0; i < kCryptokiFunctionCount; ++i) EXPECT_NE(entries[i], nullptr) << kCryptokiFunctionNames[i];
  EXPECT_EQ(p11.functions().version.major, 0);
}

TEST(SoftHsmLoad, LongPathIsCutInTheRecordButLoadedWhole) {
  TempDir dir;
  std::filesystem::path deep = dir.path() / std::string(200, 'd') / std::string(100, 'e');
  std::filesystem::create_directories(deep);
  std::filesystem::create_symlink(kSoftHsmModule, deep / "libsofthsm2.so");
  const std::string path = (deep / "libsofthsm2.so").string();
  ASSERT_GT(path.size(), 255u);
  OrbPKCS11Utility p11;
  EXPECT_EQ(Load(p11, path), CKR_OK);
  EXPECT_TRUE(p11.library_loaded());
  EXPECT_EQ(std::string(p11.module_path()), path.substr(0, 255));
}

TEST_F(SoftHsm, FinalizeAndUnloadEmptiesTheRecord) {
  ASSERT_EQ(Login(), CKR_OK);
  EXPECT_EQ(p11.finalize_token(true), CKR_OK);
  EXPECT_STREQ(p11.last_error_message(), "[finalize_token] C_Finalize : 0");  // kept through the unload
  EXPECT_FALSE(p11.library_loaded());
  EXPECT_EQ(p11.functions().C_Initialize, nullptr);
  EXPECT_FALSE(p11.logged_in());
  EXPECT_EQ(p11.slot_id(), OrbPKCS11Utility::kNoSlot);
  EXPECT_EQ(p11.session_handle(), 0u);
  EXPECT_EQ(p11.initialize_token(nullptr), kx::kLibraryNotLoaded);
  EXPECT_EQ(p11.finalize_token(true), CKR_OK);  // nothing loaded: 0, nothing changes
}

TEST_F(SoftHsm, FinalizeWithoutUnloadIsInitialisedAgainByTheNextOperation) {
  ASSERT_EQ(p11.initialize_token(nullptr), CKR_OK);
  EXPECT_EQ(p11.finalize_token(false), CKR_OK);
  EXPECT_STREQ(p11.last_error_message(), "[finalize_token] C_Finalize : 0");
  EXPECT_TRUE(p11.library_loaded());
  EXPECT_EQ(p11.initialize_token(nullptr), CKR_OK);
  EXPECT_NE(p11.session_handle(), 0u);
}

// Key handles name objects of one loaded module: loading, reloading, finalising or releasing it
// clears them, so that a later signature cannot use a handle the module may since have given to
// another object.
TEST_F(SoftHsm, KeyHandlesAreClearedWithTheModuleTheyCameFrom) {
  struct Case {
    const char* name;
    void (*step)(OrbPKCS11Utility&);
  };
  const Case cases[] = {
      {"reload", [](OrbPKCS11Utility& p) { ASSERT_EQ(Load(p, kSoftHsmModule), CKR_OK); }},
      {"load without reload",
       [](OrbPKCS11Utility& p) { p.load_library(kSoftHsmModule, std::strlen(kSoftHsmModule), false); }},
      {"finalize", [](OrbPKCS11Utility& p) { p.finalize_token(false); }},
      {"finalize and unload", [](OrbPKCS11Utility& p) { p.finalize_token(true); }},
      {"release", [](OrbPKCS11Utility& p) { p.release_library(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Load(p11, kSoftHsmModule), CKR_OK);
    ASSERT_EQ(Login(), CKR_OK);
    ASSERT_EQ(p11.create_rsa_keypair(U("handles"), 7, U("handles"), 7, U("h"), 1, 1024), CKR_OK);
    ASSERT_NE(p11.generated_private_key(), 0u);
    ASSERT_NE(p11.generated_public_key(), 0u);
    c.step(p11);
    EXPECT_EQ(p11.generated_private_key(), 0u);
    EXPECT_EQ(p11.generated_public_key(), 0u);
    // The pair leaves the shared token again.
    ASSERT_EQ(Load(p11, kSoftHsmModule), CKR_OK);
    ASSERT_EQ(Login(), CKR_OK);
    for (const CK_OBJECT_CLASS keyClass : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
      std::vector<CK_OBJECT_HANDLE> pair;
      ASSERT_EQ(p11.find_all_objects_by_label(keyClass, U("handles"), 7, pair), CKR_OK);
      ASSERT_EQ(pair.size(), 1u);
      ASSERT_EQ(p11.delete_object_by_handle(pair[0]), CKR_OK);
    }
  }
}

TEST_F(SoftHsm, SignatureWithTheHandleKeptOverAReloadFailsAndANewLookupSigns) {
  ASSERT_EQ(Login(), CKR_OK);
  ASSERT_NE(PrivateKey(), 0u);
  ASSERT_EQ(Load(p11, kSoftHsmModule), CKR_OK);
  ASSERT_EQ(Login(), CKR_OK);
  const CK_OBJECT_HANDLE key = PrivateKey();  // the module hands out its handles again
  ASSERT_NE(key, 0u);

  const Bytes text(64, 's');
  unsigned char signature[512] = {};
  CK_ULONG length = sizeof signature;
  EXPECT_EQ(p11.sign_pkcs7_by_private_key(p11.generated_private_key(), nullptr, 0, "SHA256", text.data(), text.size(),
                                          signature, &length),
            CKR_OBJECT_HANDLE_INVALID);
  EXPECT_STREQ(p11.last_error_message(), "[sign_pkcs7_by_private_key] C_SignInit error:0x82");

  length = sizeof signature;
  ASSERT_EQ(p11.sign_pkcs7_by_private_key(key, nullptr, 0, "SHA256", text.data(), text.size(), signature, &length),
            CKR_OK);
  EXPECT_TRUE(VerifySha256RsaPkcs1(PublicKeyReadBack(), text, Bytes(signature, signature + length)));
}

// ---- slots, sessions, login ---------------------------------------------------------------------

TEST_F(SoftHsm, InitializeTokenOpensASessionOnTheFirstSlotAndReusesIt) {
  CK_TOKEN_INFO info{};
  ASSERT_EQ(p11.initialize_token(&info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.model), 10), "SoftHSM v2");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), SharedSoftHsmToken().Label().size()),
            SharedSoftHsmToken().Label());
  // SoftHSM lists the initialised token and one free slot.
  EXPECT_STREQ(p11.last_error_message(), "[initialize_token] C_GetSlotList Token count is 2");
  const CK_SESSION_HANDLE session = p11.session_handle();
  EXPECT_NE(session, 0u);

  CK_ULONG count = 0;
  CK_SLOT_ID slots[OrbPKCS11Utility::kMaxSlots] = {};
  ASSERT_EQ(p11.get_slot_info(&count, slots), CKR_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(p11.slot_id(), slots[0]);

  EXPECT_EQ(p11.initialize_token(nullptr), CKR_OK);
  EXPECT_EQ(p11.session_handle(), session);
}

TEST_F(SoftHsm, LoginTokenAcceptsTheRightPinAgainAndReportsAWrongOne) {
  ASSERT_EQ(Login(), CKR_OK);
  EXPECT_TRUE(p11.logged_in());
  EXPECT_EQ(Login(), CKR_OK);  // logs out and in again
  EXPECT_TRUE(p11.logged_in());

  const std::string wrong = "999999";
  EXPECT_EQ(p11.login_token(U(wrong), L(wrong)), CKR_PIN_INCORRECT);
  EXPECT_FALSE(p11.logged_in());
  EXPECT_STREQ(p11.last_error_message(), "[login_token] C_Login error:0xA0");
}

TEST_F(SoftHsm, ChangeTokenPinChangesAndReportsTheModulesCodes) {
  // A copy of the current PIN, needed again below to restore it.
  const std::string pin = Pin();
  const std::string next = "654321";
  ASSERT_EQ(p11.change_token_pin(U(pin), L(pin), U(next), L(next)), CKR_OK);
  EXPECT_EQ(p11.login_token(U(next), L(next)), CKR_OK);
  EXPECT_EQ(p11.login_token(U(pin), L(pin)), CKR_PIN_INCORRECT);
  // Restores the original PIN. The token outlives this test, and Login() in the other tests uses
  // Pin(), so they would fail if the new PIN stayed.
  ASSERT_EQ(p11.change_token_pin(U(next), L(next), U(pin), L(pin)), CKR_OK);

  EXPECT_EQ(p11.change_token_pin(U(next), L(next), U(pin), L(pin)), CKR_PIN_INCORRECT);
  EXPECT_STREQ(p11.last_error_message(), "[change_token_pin] C_SetPIN error:0xA0");
  // The old PIN passed with it is correct, so the two-character new one is the sole reason for the
  // refusal. The login that follows shows that neither failed change altered the PIN.
  const std::string tooShort = "12";
  EXPECT_EQ(p11.change_token_pin(U(pin), L(pin), U(tooShort), L(tooShort)), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(Login(), CKR_OK);
}

TEST_F(SoftHsm, MultiSlotQueryOpensLogsInAndClosesPerSlot) {
  ASSERT_EQ(p11.initialize_token_ex(), CKR_OK);
  EXPECT_EQ(p11.initialize_token_ex(), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  EXPECT_STREQ(p11.last_error_message(), "");
  CK_ULONG count = 0;
  CK_SLOT_ID slots[OrbPKCS11Utility::kMaxSlots] = {};
  ASSERT_EQ(p11.get_slot_info(&count, slots), CKR_OK);
  EXPECT_STREQ(p11.last_error_message(), "[get_slot_info] C_GetSlotList Token count is 2");
  ASSERT_GE(count, 1u);

  ASSERT_EQ(p11.open_session(slots[0]), CKR_OK);
  EXPECT_EQ(p11.slot_id(), slots[0]);
  ASSERT_EQ(p11.login_token_ex(U(Pin()), L(Pin())), CKR_OK);
  EXPECT_TRUE(p11.logged_in());
  CK_OBJECT_HANDLE certs[30];
  CK_ULONG found = 30;
  EXPECT_EQ(p11.find_all_object_by_class(CKO_CERTIFICATE, certs, &found), CKR_OK);
  EXPECT_EQ(p11.close_session(), CKR_OK);
  EXPECT_STREQ(p11.last_error_message(), "[close_session] C_CloseAllSessions : 0");
  EXPECT_FALSE(p11.logged_in());
  EXPECT_EQ(p11.slot_id(), OrbPKCS11Utility::kNoSlot);
  EXPECT_EQ(p11.session_handle(), 0u);
}

// ---- search and attributes ----------------------------------------------------------------------

TEST_F(SoftHsm, CertificateValueReadsBackAsWritten) {
  CK_OBJECT_HANDLE handles[20];
  CK_ULONG count = 20;
  ASSERT_EQ(p11.find_all_object_by_class(CKO_CERTIFICATE, handles, &count), CKR_OK);
  ASSERT_GE(count, 1u);
  unsigned char* value = nullptr;
  CK_ULONG length = 0;
  bool seen = false;
  for (CK_ULONG i = 0; i < count; ++i) {
    ASSERT_EQ(p11.get_object_value_by_handle(handles[i], &value, &length), CKR_OK);
    seen = seen || Span(value, length) == Token().certificate;
  }
  EXPECT_TRUE(seen);

  // The caller's own buffer, read once.
  unsigned char buffer[9068];
  CK_ATTRIBUTE attr{CKA_VALUE, buffer, sizeof buffer};
  ASSERT_EQ(p11.get_attributes_by_handle(handles[0], &attr, 1), CKR_OK);
  EXPECT_GT(attr.ulValueLen, 0u);
}

TEST_F(SoftHsm, PublicAndPrivateKeyModulusMatchTheKeyPair) {
  ASSERT_EQ(Login(), CKR_OK);
  Bytes spki = PublicKeyReadBack();
  EXPECT_EQ(spki, Token().key.publicKeyDer);

  CK_OBJECT_HANDLE key = PrivateKey();
  ASSERT_NE(key, 0u);
  unsigned char* n = nullptr;
  CK_ULONG nLen = 0;
  ASSERT_EQ(p11.get_private_key_modulus_by_handle(key, &n, &nLen), CKR_OK);
  EXPECT_EQ(Span(n, nLen), Token().key.modulus);
}

TEST_F(SoftHsm, ModulusWithAnExtraLeadingZeroDoesNotMatch) {
  ASSERT_EQ(Login(), CKR_OK);
  // DER puts a 00 before an integer whose top bit is set, so a 256-byte modulus taken from a
  // certificate can arrive as 257 bytes. The lookup compares bytes, not numbers, so callers must
  // strip that zero first.
  Bytes padded = Token().key.modulus;
  padded.insert(padded.begin(), 0x00);
  // Starts at a nonzero value to show that a failed lookup writes 0 and does not leave the old
  // handle in place.
  CK_OBJECT_HANDLE key = 99;
  EXPECT_EQ(p11.get_private_handle_by_key_modulus(&key, padded.data(), padded.size()), kx::kObjectNotFound);
  EXPECT_EQ(key, 0u);
  EXPECT_STREQ(p11.last_error_message(),
               "[get_private_handle_by_key_modulus] Can't find prikey with indicated modulus in token.");
}

TEST_F(SoftHsm, LabelSearchReturnsTheFirstOfSeveralMatches) {
  ASSERT_EQ(Login(), CKR_OK);  // data objects are private by default
  const std::string label = "triple";
  for (std::string value : {"one", "two", "three"})
    ASSERT_EQ(p11.create_data_object(U(label), L(label), U(value), L(value), U("Kesto"), 5), CKR_OK);
  CK_OBJECT_HANDLE first = 0;
  CK_ULONG found = 0;
  ASSERT_EQ(p11.find_data_object_by_label(U(label), L(label), &first, &found), CKR_OK);
  EXPECT_EQ(found, 3u);
  CK_OBJECT_HANDLE all[8];
  CK_ULONG count = 8;
  ASSERT_EQ(p11.find_all_object_by_class(CKO_DATA, all, &count), CKR_OK);
  EXPECT_EQ(first, *std::find_if(all, all + count, [&](CK_OBJECT_HANDLE h) {
              return ReadAttribute(p11, h, CKA_LABEL) == Bytes(label.begin(), label.end());
            }));

  // The label is matched on the given bytes exactly: a prefix finds nothing.
  EXPECT_EQ(p11.find_data_object_by_label(U(label), 3, &first, &found), kx::kObjectNotFound);
  EXPECT_EQ(found, 0u);
  EXPECT_STREQ(p11.last_error_message(), "[find data] Find Objects error:0x501.");

  EXPECT_EQ(DestroyObjects(p11.functions(), p11.session_handle(), CKO_DATA, label), 3u);
  EXPECT_EQ(p11.find_data_object_by_label(U(label), L(label), &first, &found), kx::kObjectNotFound);
}

TEST_F(SoftHsm, EmptyClassSearchIsNotFound) {
  CK_OBJECT_HANDLE handles[4];
  CK_ULONG count = 4;
  EXPECT_EQ(p11.find_all_object_by_class(CKO_SECRET_KEY, handles, &count), kx::kObjectNotFound);
  EXPECT_EQ(count, 0u);
  // The brackets are empty because this class has no tag of its own, unlike "find data" or "find
  // certificate".
  EXPECT_STREQ(p11.last_error_message(), "[] Find Objects error:0x501.");
}

// ---- signing ------------------------------------------------------------------------------------

TEST_F(SoftHsm, SignaturesVerifyWithOpenSslAgainstTheKeyReadBack) {
  ASSERT_EQ(Login(), CKR_OK);
  const CK_OBJECT_HANDLE key = PrivateKey();
  const Bytes spki = PublicKeyReadBack();
  const Bytes text(200, 'x');

  struct Case {
    const char* name;
    std::int32_t tokenType;
    bool pkcs7;
  };
  for (const Case& c : {Case{"RSA_PKCS over DigestInfo", 0, false}, Case{"SHA256_RSA_PKCS", 0, true},
                        Case{"TWCA raw block", 3, true}}) {
    SCOPED_TRACE(c.name);
    p11.set_token_type(c.tokenType);
    unsigned char signature[512] = {};
    CK_ULONG length = sizeof signature;
    Bytes digestInfo = Sha256DigestInfo(text);
    CK_RV rv =
        c.pkcs7 ? p11.sign_pkcs7_by_private_key(key, nullptr, 0, "SHA256", text.data(), text.size(), signature, &length)
                : p11.sign_pkcs_by_private_key(key, digestInfo.data(), digestInfo.size(), signature, &length);
    ASSERT_EQ(rv, CKR_OK) << p11.last_error_message();
    ASSERT_EQ(length, 256u);
    Bytes sig(signature, signature + length);
    EXPECT_TRUE(VerifySha256RsaPkcs1(spki, text, sig));
    Bytes block = RsaPublicRecover(spki, sig);
    ASSERT_EQ(block.size(), 256u);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x01);
    EXPECT_TRUE(std::all_of(block.begin() + 2, block.begin() + 204, [](auto b) { return b == 0xFF; }));
    EXPECT_EQ(Bytes(block.end() - 51, block.end()), digestInfo);
  }
}

TEST_F(SoftHsm, TwcaBlockFollowsTheModulusOfASmallerKey) {
  SoftHsmToken& token = SharedSoftHsmToken();
  p11.finalize_token(true);  // the token is written by another process: load after it
  TokenKeyPair small = token.AddKeyPair("0C", "small key", 1024);
  ASSERT_FALSE(small.modulus.empty());
  ASSERT_EQ(Load(p11, kSoftHsmModule), CKR_OK);
  ASSERT_EQ(Login(), CKR_OK);
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(p11.get_private_handle_by_key_modulus(&key, small.modulus.data(), small.modulus.size()), CKR_OK);
  p11.set_token_type(OrbPKCS11Utility::kTokenTypeTWCA);
  const Bytes text = {'h', 'i'};
  unsigned char signature[512];
  CK_ULONG length = sizeof signature;
  ASSERT_EQ(p11.sign_pkcs7_by_private_key(key, nullptr, 0, "SHA256", text.data(), text.size(), signature, &length),
            CKR_OK)
      << p11.last_error_message();
  EXPECT_EQ(length, 128u);
  EXPECT_TRUE(VerifySha256RsaPkcs1(small.publicKeyDer, text, Bytes(signature, signature + length)));
}

// ---- object creation ------------------------------------------------------------------------------

TEST_F(SoftHsm, CreatedObjectsCarryTheirTemplates) {
  ASSERT_EQ(Login(), CKR_OK);
  const std::string label = "made cert";
  X509_NAME* name = X509_get_subject_name(SharedSoftHsmToken().Ca().certificate());
  unsigned char* subject = nullptr;
  int subjectLength = i2d_X509_NAME(name, &subject);
  const Bytes& der = Token().certificate;
  const Bytes id = {0x20, 0x26, 0x7A};
  ASSERT_EQ(
      p11.create_certificate(U(label), L(label), subject, subjectLength, der.data(), der.size(), id.data(), id.size()),
      CKR_OK);
  CK_OBJECT_HANDLE cert = 0;
  CK_ULONG found = 0;
  ASSERT_EQ(p11.find_certificate_by_label(U(label), L(label), &cert, &found), CKR_OK);
  EXPECT_EQ(ReadAttribute(p11, cert, CKA_ID), (Bytes{0x20, 0x26, 0x7A}));
  EXPECT_EQ(ReadAttribute(p11, cert, CKA_SUBJECT), Bytes(subject, subject + subjectLength));
  EXPECT_EQ(ReadAttribute(p11, cert, CKA_VALUE), der);
  OPENSSL_free(subject);
  EXPECT_EQ(DestroyObjects(p11.functions(), p11.session_handle(), CKO_CERTIFICATE, label), 1u);

  const std::string dataLabel = "card serial";
  const std::string value = "KX-0001";
  const std::string app = "Kesto";
  ASSERT_EQ(p11.create_data_object(U(dataLabel), L(dataLabel), U(value), L(value), U(app), L(app)), CKR_OK);
  CK_OBJECT_HANDLE data = 0;
  ASSERT_EQ(p11.find_data_object_by_label(U(dataLabel), L(dataLabel), &data, &found), CKR_OK);
  unsigned char* read = nullptr;
  CK_ULONG readLength = 0;
  ASSERT_EQ(p11.get_object_value_by_handle(data, &read, &readLength), CKR_OK);
  EXPECT_EQ(Span(read, readLength), Bytes(value.begin(), value.end()));
  EXPECT_EQ(ReadAttribute(p11, data, CKA_APPLICATION), Bytes(app.begin(), app.end()));
  EXPECT_EQ(p11.delete_object_by_handle(data), CKR_OK);
}

TEST_F(SoftHsm, GeneratedKeyPairTakesTheCallersIdOrTheTwcaId) {
  ASSERT_EQ(Login(), CKR_OK);
  for (std::int32_t type : {OrbPKCS11Utility::kTokenTypeEToken, OrbPKCS11Utility::kTokenTypeTWCA}) {
    SCOPED_TRACE(type);
    p11.set_token_type(type);
    const std::string pub = "gen pub " + std::to_string(type);
    const std::string priv = "gen priv " + std::to_string(type);
    const Bytes id = {0xAB, 0xCD};
    ASSERT_EQ(p11.create_rsa_keypair(U(pub), L(pub), U(priv), L(priv), id.data(), id.size(), 1024), CKR_OK)
        << p11.last_error_message();
    const Bytes expected = type == OrbPKCS11Utility::kTokenTypeTWCA ? Bytes{0x01} : id;
    EXPECT_EQ(ReadAttribute(p11, p11.generated_public_key(), CKA_ID), expected);
    EXPECT_EQ(ReadAttribute(p11, p11.generated_private_key(), CKA_ID), expected);
    EXPECT_EQ(ReadAttribute(p11, p11.generated_public_key(), CKA_MODULUS).size(), 128u);
    EXPECT_EQ(ReadAttribute(p11, p11.generated_private_key(), CKA_LABEL), Bytes(priv.begin(), priv.end()));
    EXPECT_EQ(p11.delete_object_by_handle(p11.generated_public_key()), CKR_OK);
    EXPECT_EQ(p11.delete_object_by_handle(p11.generated_private_key()), CKR_OK);
    p11.set_token_type(0);
  }
}

// ---- capacities: a token of its own -------------------------------------------------------------

class SoftHsmCapacity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(SharedSoftHsmToken().Reset());
    // The reset removed the recorded key pair from the token, so the record is dropped with it.
    Token() = Fixture{};
  }
  // Clears what these tests stored, such as the imported twin keys, before another suite uses the
  // shared token.
  static void TearDownTestSuite() { SharedSoftHsmToken().Reset(); }
  void SetUp() override {
    ASSERT_EQ(Load(p11, kSoftHsmModule), CKR_OK);
    const std::string& pin = SharedSoftHsmToken().UserPin();
    // Private keys are visible only after login. The session opened here also carries the session
    // objects made by the helpers below, and Cryptoki destroys those when it closes.
    ASSERT_EQ(p11.login_token(U(pin), L(pin)), CKR_OK);
  }
  OrbPKCS11Utility p11;
};

TEST_F(SoftHsmCapacity, EmptyTokenHasNoCertificatesAndNoKeys) {
  CK_OBJECT_HANDLE handles[30];
  CK_ULONG count = 30;
  EXPECT_EQ(p11.find_all_object_by_class(CKO_CERTIFICATE, handles, &count), kx::kObjectNotFound);
  EXPECT_STREQ(p11.last_error_message(), "[find certificate] Find Objects error:0x501.");
  CK_OBJECT_HANDLE key = 7;
  const Bytes modulus(256, 0xC3);
  EXPECT_EQ(p11.get_private_handle_by_key_modulus(&key, modulus.data(), modulus.size()), kx::kObjectNotFound);
  EXPECT_EQ(key, 0u);
  // With no private key at all the class search itself fails, and its message is kept. When keys
  // exist but none matches, the lookup reports its own "Can't find prikey" text instead.
  EXPECT_STREQ(p11.last_error_message(), "[find private key] Find Objects error:0x501.");
}

// Session objects (kept in memory by SoftHSM) are found by the searches like token objects and
// are much faster to make in numbers.
CK_RV SessionCertificate(OrbPKCS11Utility& p11, const Bytes& der) {
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                         {CKA_TOKEN, &no, 1},
                         {CKA_SUBJECT, const_cast<unsigned char*>(der.data()), 4},
                         {CKA_VALUE, const_cast<unsigned char*>(der.data()), der.size()}};
  CK_OBJECT_HANDLE handle = 0;
  return p11.functions().C_CreateObject(p11.session_handle(), tmpl, 5, &handle);
}

CK_RV SessionKeyPair(OrbPKCS11Utility& p11, CK_ULONG bits) {
  CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_BBOOL no = CK_FALSE;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &no, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits}};
  CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &no, 1}, {CKA_SIGN, &yes, 1}};
  CK_OBJECT_HANDLE a = 0, b = 0;
  return p11.functions().C_GenerateKeyPair(p11.session_handle(), &mech, pub, 2, priv, 2, &a, &b);
}

TEST_F(SoftHsmCapacity, ClassSearchStopsAtTheCallersCapacity) {
  const Bytes& der = SharedSoftHsmToken().Ca().CertificateDer();
  for (int i = 0; i < 31; ++i) ASSERT_EQ(SessionCertificate(p11, der), CKR_OK);
  // One element more than the capacity passed in. It starts at 0 and must stay 0, which shows that
  // the 31st match was not written past the limit.
  CK_OBJECT_HANDLE handles[31] = {};
  CK_ULONG count = 30;
  ASSERT_EQ(p11.find_all_object_by_class(CKO_CERTIFICATE, handles, &count), CKR_OK);
  EXPECT_EQ(count, 30u);
  EXPECT_EQ(handles[30], 0u);
}

TEST_F(SoftHsmCapacity, ModulusLookupConsidersTheFirst25KeysAndTakesTheFirstMatch) {
  // 512-bit keys keep 26 generations quick; they are compared here and not used to sign.
  for (int i = 0; i < 26; ++i) ASSERT_EQ(SessionKeyPair(p11, 512), CKR_OK);
  CK_OBJECT_HANDLE keys[30];
  CK_ULONG count = 30;
  ASSERT_EQ(p11.find_all_object_by_class(CKO_PRIVATE_KEY, keys, &count), CKR_OK);
  // Exactly 26 means that no other private key is on the token, so keys[24] is the 25th key and
  // keys[25] the 26th.
  ASSERT_EQ(count, 26u);
  auto modulusOf = [&](CK_OBJECT_HANDLE h) { return ReadAttribute(p11, h, CKA_MODULUS); };

  const Bytes n25 = modulusOf(keys[24]);
  const Bytes n26 = modulusOf(keys[25]);
  CK_OBJECT_HANDLE key = 0;
  EXPECT_EQ(p11.get_private_handle_by_key_modulus(&key, n25.data(), n25.size()), CKR_OK);
  EXPECT_EQ(key, keys[24]);
  // This key exists and was listed above, yet it is not found, because the lookup stops after 25
  // keys.
  EXPECT_EQ(p11.get_private_handle_by_key_modulus(&key, n26.data(), n26.size()), kx::kObjectNotFound);
  EXPECT_EQ(key, 0u);
}

TEST_F(SoftHsmCapacity, SameModulusTwiceGivesTheKeyListedFirst) {
  p11.finalize_token(true);
  // One key imported under two ids and labels gives two private key objects that the modulus
  // cannot tell apart.
  EvpPkeyPtr shared(EVP_RSA_gen(1024));
  TokenKeyPair a = SharedSoftHsmToken().ImportKeyPair(shared.get(), "D1", "twin a");
  TokenKeyPair b = SharedSoftHsmToken().ImportKeyPair(shared.get(), "D2", "twin b");
  ASSERT_EQ(a.modulus, b.modulus);
  ASSERT_EQ(Load(p11, kSoftHsmModule), CKR_OK);
  const std::string& pin = SharedSoftHsmToken().UserPin();
  ASSERT_EQ(p11.login_token(U(pin), L(pin)), CKR_OK);
  CK_OBJECT_HANDLE keys[30];
  CK_ULONG count = 30;
  ASSERT_EQ(p11.find_all_object_by_class(CKO_PRIVATE_KEY, keys, &count), CKR_OK);
  CK_OBJECT_HANDLE firstTwin = 0;
  // Handle 0 stands for "none yet", so the loop ends at the first twin. Either import may be
  // listed first, so the expected handle comes from the listing.
  for (CK_ULONG i = 0; i < count && !firstTwin; ++i)
    if (ReadAttribute(p11, keys[i], CKA_MODULUS) == a.modulus) firstTwin = keys[i];
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(p11.get_private_handle_by_key_modulus(&key, a.modulus.data(), a.modulus.size()), CKR_OK);
  EXPECT_EQ(key, firstTwin);
}

// Two initialised tokens: the first slot the module lists is taken.
TEST(SoftHsmTwoTokens, InitializeTokenTakesTheFirstListedSlot) {
  SoftHsmToken& token = SharedSoftHsmToken();
  ASSERT_TRUE(token.AddToken("Second", "222222", "87654321"));
  OrbPKCS11Utility p11;
  ASSERT_EQ(Load(p11, kSoftHsmModule), CKR_OK);
  ASSERT_EQ(p11.initialize_token_ex(), CKR_OK);
  CK_ULONG count = 0;
  CK_SLOT_ID slots[OrbPKCS11Utility::kMaxSlots];
  ASSERT_EQ(p11.get_slot_info(&count, slots), CKR_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(p11.initialize_token(nullptr), CKR_OK);
  EXPECT_EQ(p11.slot_id(), slots[0]);
  token.Reset();
}

}  // namespace
}  // namespace kx::test
