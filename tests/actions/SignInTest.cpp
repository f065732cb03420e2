// Sign-in with the token (Authenticate), a digest a server made (SignDigest) and CAdES-BES
// (SignPKCS7 "cades"/"detached"), on the RSA, P-256 and P-384 signers of the sign tests.
//
// Authenticate's answers are checked by a validator written here from the published rules of the
// Web eID authentication token "web-eid:1.0": the fields and the format, the algorithm matching
// the certificate's key, and the signature, by that key, over hash(origin) || hash(nonce) (the
// algorithm's hash; ECDSA as r||s). SignDigest's signatures are checked with `openssl pkeyutl
// -verify`, the CAdES attribute by `openssl cms -cmsout -print`.
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fstream>

#include "SignActionsFixture.h"
#include "actions/AuditTrail.h"
#include "base/Hex.h"
#include "kx_version.h"
#include "tests/support/FileContents.h"
#include "ui/CertificateDialog.h"
#include "ui/PinDialogs.h"

namespace kx::test {
namespace {

using nlohmann::json;

// 8080 is not the default port of http, so it is part of the origin and goes into the signed hash.
constexpr std::string_view kPageA = "http://localhost:8080";
// On its scheme's default port: the origin names no port (a dialog shows "http://127.0.0.1:80").
constexpr std::string_view kPageB = "http://127.0.0.1";
// Base64 of 32 bytes: the shortest nonce the format allows.
const std::string kNonce = "q2xL0p9uZ8cVbN3mRtY7wE1sKdF4gH6jA5zXoPiUeWQ=";

// EVP_DecodeBlock counts the padding as zero bytes, so the "=" signs at the end are subtracted
// from its length. For the 44 characters of kNonce it returns 33, and one "=" leaves 32. Malformed
// text gives an empty result.
Bytes Base64Decoded(const std::string& text) {
  Bytes out(text.size() / 4 * 3 + 3);
  const int length =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) return {};
  std::size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
  out.resize(static_cast<std::size_t>(length) - padding);
  return out;
}

Bytes Sha(const EVP_MD* md, std::string_view text) {
  // The buffer starts at the largest digest size and is cut to the length that was written, 32
  // bytes for SHA-256.
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, md, nullptr);
  digest.resize(length);
  return digest;
}

// The rules of a "web-eid:1.0" token, checked for `origin` and `nonce`; `certificate` is the DER
// the token must carry.
::testing::AssertionResult ValidAuthToken(const json& token, std::string_view origin, const std::string& nonce,
                                          const Bytes& certificate) {
  for (const char* field : {"unverifiedCertificate", "algorithm", "signature", "format", "appVersion"}) {
    // is_object comes first, so a result of another JSON type is reported as a failure before any
    // field is read.
    if (!token.is_object() || !token.contains(field) || !token.at(field).is_string())
      return ::testing::AssertionFailure() << "no text field " << field << " in " << token.dump();
  }
  if (token.at("format") != "web-eid:1.0") return ::testing::AssertionFailure() << "format " << token.at("format");
  if (token.at("appVersion").get<std::string>().rfind("https://", 0) != 0)
    return ::testing::AssertionFailure() << "appVersion is not a URL: " << token.at("appVersion");
  const Bytes der = Base64Decoded(token.at("unverifiedCertificate").get<std::string>());
  // The certificate has to equal the expected one byte for byte, so the key used below is known to
  // be the signer's and not just one the token brought along.
  if (der != certificate) return ::testing::AssertionFailure() << "another certificate";
  const unsigned char* cursor = der.data();
  X509Ptr decoded(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  // The key is borrowed from the decoded certificate: it is not freed here and stays usable as
  // long as decoded exists.
  EVP_PKEY* key = decoded ? X509_get0_pubkey(decoded.get()) : nullptr;
  if (key == nullptr) return ::testing::AssertionFailure() << "the certificate does not decode";

  const std::string algorithm = token.at("algorithm");
  // The hash follows from the ending of the name, and SHA-256 is the fallback. An unknown name
  // gets that far too, but is refused by the key check below.
  const EVP_MD* md = algorithm.ends_with("384")   ? EVP_sha384()
                     : algorithm.ends_with("512") ? EVP_sha512()
                                                  : EVP_sha256();
  const bool rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
  std::string curve;
  if (!rsa) {
    char group[64] = {};
    EVP_PKEY_get_group_name(key, group, sizeof group, nullptr);
    curve = group;
  }
  // Each algorithm is tied to one key type, and for EC to one curve. prime256v1 is OpenSSL's name
  // for P-256, and ES512 goes with the 521-bit curve, not with one of 512 bits.
  const bool matches = (rsa && (algorithm == "RS256" || algorithm == "PS256")) ||
                       (algorithm == "ES256" && curve == "prime256v1") ||
                       (algorithm == "ES384" && curve == "secp384r1") || (algorithm == "ES512" && curve == "secp521r1");
  if (!matches) return ::testing::AssertionFailure() << algorithm << " for a key " << (rsa ? "RSA" : curve);

  // The signed data is two digests in a row, 64 bytes with SHA-256, and the verification below
  // hashes them once more. The nonce is hashed as the Base64 text that was sent, not as the bytes
  // it stands for.
  Bytes data = Sha(md, origin);
  const Bytes nonceHash = Sha(md, nonce);
  data.insert(data.end(), nonceHash.begin(), nonceHash.end());
  Bytes signature = Base64Decoded(token.at("signature").get<std::string>());
  if (!rsa) {
    // JWS: r||s, each as long as the curve's order.
    const std::size_t half = (static_cast<std::size_t>(EVP_PKEY_get_bits(key)) + 7) / 8;
    // Checked before the halves are read, so the reads stay inside the signature. P-256 needs 2 *
    // 32 = 64 bytes, P-384 needs 96, and P-521 needs 132 because 521 bits round up to 66 bytes.
    if (signature.size() != 2 * half)
      return ::testing::AssertionFailure() << "ECDSA signature of " << signature.size() << " bytes";
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes over both numbers, so freeing sig releases them as well.
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), static_cast<int>(half), nullptr),
                   BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr));
    unsigned char* encoded = nullptr;
    // OpenSSL verifies ECDSA signatures in their DER form, so r and s are encoded again and
    // replace the raw signature. The encoder allocates the buffer because encoded is null.
    const int length = i2d_ECDSA_SIG(sig, &encoded);
    signature.assign(encoded, encoded + length);
    OPENSSL_free(encoded);
    ECDSA_SIG_free(sig);
  }
  EvpMdCtxPtr context(EVP_MD_CTX_new());
  EVP_PKEY_CTX* keyContext = nullptr;
  // keyContext is filled in by this call and belongs to context, so it is not freed separately.
  EVP_DigestVerifyInit(context.get(), &keyContext, md, nullptr, key);
  // The padding has to be set between the initialization and the verification. RS256 stays with
  // OpenSSL's default, PKCS #1 v1.5, while PS256 needs PSS with a salt as long as the digest, here
  // 32 bytes.
  if (algorithm == "PS256") {
    EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(keyContext, RSA_PSS_SALTLEN_DIGEST);
  }
  // Only 1 means a valid signature; 0 and negative results both count as a failure.
  if (EVP_DigestVerify(context.get(), signature.data(), signature.size(), data.data(), data.size()) != 1)
    return ::testing::AssertionFailure() << "the signature is not over hash(origin) || hash(nonce) for " << origin;
  return ::testing::AssertionSuccess();
}

// The PIN dialog of a sign-in or a digest: says what the PIN is for, then the PIN is typed.
ScriptedDialogHost::Step TypePinFor(std::string key, std::vector<std::string> arguments) {
  // Key and arguments are captured by value because the step runs later, when the dialog opens. A
  // wrong purpose is recorded by EXPECT, and the PIN is still typed so that the request can
  // finish.
  return [key, arguments](TokenWindowController& controller) {
    auto& dialog = dynamic_cast<LoginTokenWindowController&>(controller);
    EXPECT_EQ(dialog.purposeKey, key);
    EXPECT_EQ(dialog.purposeArguments, arguments);
    dialog.txtPassword = SharedSoftHsmToken().UserPin();
    dialog.onClickedOK();
  };
}

class SignIn : public SignKeys {
 protected:
  Answer SendFrom(std::string_view page, const json& request) {
    Answer answer;
    // The page is handed over twice: as an address with a path, and bare as the origin that the
    // token is expected to be bound to.
    static_cast<ActionAnswer&>(answer) = service->SendBody(request.dump(), std::string(page) + "/login", page);
    return answer;
  }
  // The nonce and the algorithm travel inside "data", while the certificate's serial number is an
  // option at the top level of the request.
  Answer Authenticate(std::string_view page, const json& data, json options) {
    options["action"] = "Authenticate";
    options["data"] = data;
    return SendFrom(page, options);
  }
  // The reference points into the static list of signers and so outlives the call. An unknown name
  // throws, which fails the test at once.
  const KeyedSigner& SignerNamed(std::string_view name) {
    for (const KeyedSigner& signer : Signers())
      if (signer.name == name) return signer;
    throw std::runtime_error("no such signer");
  }
};

TEST_F(SignIn, EachKeySignsInBoundToTheRequestingOrigin) {
  ASSERT_EQ(Load().code(), "0");
  struct Case {
    const char* signer;
    const char* asked;  // "algorithm" of the request (none when empty)
    const char* algorithm;
  };
  // With no algorithm in the request the key decides: RSA answers RS256 and P-256 answers ES256.
  // PS256 is used for RSA when the request asks for it.
  for (const Case& c : {Case{"RSA", "", "RS256"}, Case{"RSA", "PS256", "PS256"}, Case{"P-256", "", "ES256"},
                        Case{"P-384", "ES384", "ES384"}}) {
    SCOPED_TRACE(std::string(c.signer) + " " + c.algorithm);
    const KeyedSigner& signer = SignerNamed(c.signer);
    // A value the page passes as its origin is not what the token is bound to.
    json data = {{"challengeNonce", kNonce}, {"origin", "https://bank.example"}};
    if (*c.asked != '\0') data["algorithm"] = c.asked;
    // The step is queued before the request because the dialog opens while Authenticate is still
    // running.
    host.Then(TypePinFor("LOGIN_PURPOSE_SIGN_IN", {std::string(kPageA)}));
    const Answer a = Authenticate(kPageA, data, {{"serialNo", signer.serial}});
    ASSERT_EQ(a.code(), "0") << a.body.dump();
    const json& token = a.body.at("result");
    EXPECT_EQ(token.at("algorithm"), c.algorithm);
    EXPECT_TRUE(ValidAuthToken(token, kPageA, kNonce, signer.identity.certificate));
    // The page claimed bank.example in its data, so a token that verified for that origin would
    // mean the claim had been believed. The next line does the same for the nonce, where one added
    // character must break the signature.
    EXPECT_FALSE(ValidAuthToken(token, "https://bank.example", kNonce, signer.identity.certificate));
    EXPECT_FALSE(ValidAuthToken(token, kPageA, kNonce + "x", signer.identity.certificate));

    // Another allowed page gets a token of its own origin, which fails for the first.
    host.Then(TypePinFor("LOGIN_PURPOSE_SIGN_IN", {std::string(kPageB) + ":80"}));
    const Answer b = Authenticate(kPageB, data, {{"serialNo", signer.serial}});
    ASSERT_EQ(b.code(), "0") << b.body.dump();
    // The dialog names this page with ":80", but the token verifies for the origin without a port.
    EXPECT_TRUE(ValidAuthToken(b.body.at("result"), kPageB, kNonce, signer.identity.certificate));
    EXPECT_FALSE(ValidAuthToken(b.body.at("result"), kPageA, kNonce, signer.identity.certificate));
  }
  // All eight queued steps have been used, two for each of the four cases, so each request asked
  // for the PIN.
  EXPECT_EQ(host.pendingSteps(), 0u);
}

// No certificate named: the person chooses among the certificates that can sign; a cancel is 0x1.
TEST_F(SignIn, WithNoCertificateNamedThePersonChooses) {
  ASSERT_EQ(Load().code(), "0");
  const KeyedSigner& p256 = SignerNamed("P-256");
  host.Then([&](TokenWindowController& controller) {
    auto& dialog = dynamic_cast<SelectCertificationController&>(controller);
    // The row is found by its serial number, since the order of the list and the other
    // certificates in it are not fixed here.
    for (std::size_t row = 0; row < dialog.numberOfRowsInTableView(); ++row) {
      if (dialog.data()[row].serialnumber == p256.serial) dialog.btnOK({static_cast<int>(row)});
    }
  });
  host.Then(TypePinFor("LOGIN_PURPOSE_SIGN_IN", {std::string(kPageA)}));
  const Answer chosen = Authenticate(kPageA, {{"challengeNonce", kNonce}}, json::object());
  ASSERT_EQ(chosen.code(), "0") << chosen.body.dump();
  EXPECT_TRUE(ValidAuthToken(chosen.body.at("result"), kPageA, kNonce, p256.identity.certificate));

  // Just the cancel is queued, with no PIN step after it: once the choice is cancelled the request
  // ends with 0x1.
  host.Then(Cancel());
  EXPECT_EQ(Authenticate(kPageA, {{"challengeNonce", kNonce}}, json::object()).code(), "0x1");
  EXPECT_EQ(host.pendingSteps(), 0u);
}

// Requests the format does not allow are refused before the token is asked anything.
TEST_F(SignIn, BadSignInRequestsAreRefused) {
  ASSERT_EQ(Load().code(), "0");
  const std::string serial = SignerNamed("P-256").serial;
  const std::string rsa = SignerNamed("RSA").serial;
  struct Case {
    const char* what;
    json data;
    std::string serial;
  };
  // The two length cases sit just outside the limits: kNonce without its first character has 43
  // characters, and 129 is one above the longest. The last two cases name a known algorithm that
  // does not fit the key of the given serial, so the certificate's key takes part in the check.
  const Case cases[] = {
      {"nonce too short", {{"challengeNonce", kNonce.substr(1)}}, serial},
      {"nonce too long", {{"challengeNonce", std::string(129, 'A')}}, serial},
      {"nonce not a text", {{"challengeNonce", 12345}}, serial},
      {"no nonce", json::object(), serial},
      {"data not an object", json::array({kNonce}), serial},
      {"unknown algorithm", {{"challengeNonce", kNonce}, {"algorithm", "HS256"}}, serial},
      {"algorithm of another key", {{"challengeNonce", kNonce}, {"algorithm", "RS256"}}, serial},
      {"EC algorithm for an RSA key", {{"challengeNonce", kNonce}, {"algorithm", "ES256"}}, rsa},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Authenticate(kPageA, c.data, {{"serialNo", c.serial}}).status, 400);
  }
  // No dialog was shown for these cases, so a bad request is refused before the person is asked
  // for a PIN.
  EXPECT_TRUE(host.shown.empty());
  // The longest nonce allowed is served.
  host.Then(TypePin(Pin()));
  EXPECT_EQ(Authenticate(kPageA, {{"challengeNonce", std::string(128, 'A')}}, {{"serialNo", serial}}).code(), "0");
}

// ---- SignDigest ---------------------------------------------------------------------------------

// Whether `openssl pkeyutl -verify` accepts `signature` of `digest` by the signer's key.
::testing::AssertionResult DigestVerifies(const KeyedSigner& signer, const std::string& hash, bool pss,
                                          const Bytes& digest, const Bytes& signature) {
  // pkeyutl takes the digest itself as input, where the dgst command of Verifies hashes the text
  // first. This is what shows that the service did not hash the digest a second time.
  TempDir dir("kx-digest-");
  WriteFile(dir.path() / "key.der", signer.identity.key.publicKeyDer);
  WriteFile(dir.path() / "digest.bin", digest);
  WriteFile(dir.path() / "sig.bin", signature);
  std::string name = hash;
  std::erase(name, '-');
  std::vector<std::string> command = {"openssl",  "pkeyutl",
                                      "-verify",  "-pubin",
                                      "-keyform", "DER",
                                      "-inkey",   (dir.path() / "key.der").string(),
                                      "-in",      (dir.path() / "digest.bin").string(),
                                      "-sigfile", (dir.path() / "sig.bin").string()};
  // An RSA signature depends on the name of the hash as well as on the digest, so openssl has to
  // be told. ECDSA signs the bare digest and needs no option.
  if (std::string(signer.name) == "RSA") {
    for (const std::string& option : {"digest:" + name}) command.insert(command.end(), {"-pkeyopt", option});
    // PSS must be described in full: the padding mode, a salt as long as the digest, and the same
    // hash for its mask function.
    if (pss) {
      command.insert(command.end(), {"-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:digest",
                                     "-pkeyopt", "rsa_mgf1_md:" + name});
    }
  }
  const auto log = dir.path() / "tool.log";
  if (RunProgram(command, log) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << ReadFileText(log);
}

TEST_F(SignIn, SignDigestSignsWhatTheServerHashed) {
  ASSERT_EQ(Load().code(), "0");
  const std::string document = "%PDF-1.7 the server's document";
  struct Case {
    const char* signer;
    bool pss;
  };
  // Four kinds of signature times three hashes give twelve requests. Digests longer than the curve
  // are among them, such as SHA-512 on P-256, where ECDSA uses the leftmost 256 bits.
  for (const Case& c : {Case{"RSA", false}, Case{"RSA", true}, Case{"P-256", false}, Case{"P-384", false}}) {
    const KeyedSigner& signer = SignerNamed(c.signer);
    for (const auto& [hash, md] :
         {std::pair{"SHA-256", EVP_sha256()}, std::pair{"SHA-384", EVP_sha384()}, std::pair{"SHA-512", EVP_sha512()}}) {
      SCOPED_TRACE(std::string(c.signer) + (c.pss ? " PSS " : " ") + hash);
      const Bytes digest = Sha(md, document);
      const std::string hex = HexText(digest.data(), digest.size());
      json data = {{"digest", hex}, {"hash", hash}};
      if (c.pss) data["padding"] = "PSS";
      // The dialog shows the name of the hash with the first and last eight digits of the digest,
      // so the person can compare them with what the server displays.
      host.Then(TypePinFor("LOGIN_PURPOSE_SIGN_DIGEST", {hash, hex.substr(0, 8), hex.substr(hex.size() - 8)}));
      const Answer answer = SendRaw(json{{"action", "SignDigest"}, {"serialNo", signer.serial}, {"data", data}}.dump());
      ASSERT_EQ(answer.code(), "0") << answer.body.dump();
      // The result of SignDigest is a single text, unlike the list of texts that Sign and
      // SignPKCS7 return.
      const std::string signature = answer.body.at("result");
      EXPECT_EQ(signature.find_first_not_of("0123456789ABCDEF"), std::string::npos) << signature;
      EXPECT_TRUE(DigestVerifies(signer, hash, c.pss, digest, FromHex(signature)));
      Bytes other = digest;
      // The changed bit is in the first byte, which counts for every pair here. For SHA-512 on
      // P-256 a change in the second half of the digest would be cut off and the signature would
      // still verify.
      other[0] ^= 1;
      EXPECT_FALSE(DigestVerifies(signer, hash, c.pss, other, FromHex(signature)));
    }
  }
  EXPECT_EQ(host.pendingSteps(), 0u);
}

TEST_F(SignIn, DigestsThatDoNotFitTheirHashAreRefused) {
  ASSERT_EQ(Load().code(), "0");
  // 64 digits are 32 bytes, a well-formed SHA-256 digest, so the cases that use it unchanged are
  // refused for another reason than its form.
  const std::string sha256(64, 'A');
  const std::string rsa = SignerNamed("RSA").serial;
  const std::string ec = SignerNamed("P-256").serial;
  struct Case {
    const char* what;
    json data;
    std::string serial;
  };
  // SHA-384 needs 96 digits, so 64 do not fit it. The SHA-1 case has the right 40 digits for its
  // hash and is refused because of the hash's name. PSS is a padding for RSA, so it is refused
  // once the serial leads to an EC key.
  const Case cases[] = {
      {"SHA-256 digest named SHA-384", {{"digest", sha256}, {"hash", "SHA-384"}}, rsa},
      {"one digit short", {{"digest", sha256.substr(1)}, {"hash", "SHA-256"}}, rsa},
      {"not hexadecimal", {{"digest", std::string(63, 'A') + "G"}, {"hash", "SHA-256"}}, rsa},
      {"no hash", {{"digest", sha256}}, rsa},
      {"another hash", {{"digest", std::string(40, 'A')}, {"hash", "SHA-1"}}, rsa},
      {"digest not a text", {{"digest", json::array({1, 2})}, {"hash", "SHA-256"}}, rsa},
      {"unknown padding", {{"digest", sha256}, {"hash", "SHA-256"}, {"padding", "OAEP"}}, rsa},
      {"PSS for an EC key", {{"digest", sha256}, {"hash", "SHA-256"}, {"padding", "PSS"}}, ec},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SendRaw(json{{"action", "SignDigest"}, {"serialNo", c.serial}, {"data", c.data}}.dump()).status, 400);
  }
  // The refusals come before any dialog, so no PIN is asked for a digest that cannot be signed.
  EXPECT_TRUE(host.shown.empty());
}

// ---- CAdES-BES ----------------------------------------------------------------------------------

TEST_F(SignIn, CadesCarriesTheSigningCertificateAndDetachedLeavesTheContentOut) {
  ASSERT_EQ(Load().code(), "0");
  const std::string text = "Contract 2027-01";
  // One PIN step serves all four signatures, because each request sets PWDCache.
  host.Then(TypePin(Pin()));
  for (const KeyedSigner& signer : {SignerNamed("RSA"), SignerNamed("P-256")}) {
    for (const bool detached : {false, true}) {
      SCOPED_TRACE(std::string(signer.name) + (detached ? " detached" : " attached"));
      const Answer answer =
          Send("SignPKCS7", {text},
               {{"serialNo", signer.serial}, {"PWDCache", true}, {"cades", true}, {"detached", detached}});
      ASSERT_EQ(answer.code(), "0") << answer.body.dump();
      const std::string base64 = answer.result().at(0);
      const std::string printed = PrintedCms(base64);
      // The certificate's SHA-256 as the attribute's first ESSCertIDv2 (hash algorithm left out:
      // SHA-256 is its default), as openssl prints the octet string.
      const Bytes hash =
          Sha(EVP_sha256(), std::string_view(reinterpret_cast<const char*>(signer.identity.certificate.data()),
                                             signer.identity.certificate.size()));
      EXPECT_NE(printed.find("object: id-smime-aa-signingCertificateV2"), std::string::npos) << printed;
      // The hash is compared with the dump that openssl prints, so the attribute is shown to name
      // this signer's certificate and not merely to be present.
      EXPECT_NE(printed.find("OCTET STRING      [HEX DUMP]:" + HexText(hash.data(), hash.size())), std::string::npos)
          << printed;

      TempDir dir("kx-cades-");
      std::ofstream(dir.path() / "signed.b64") << base64 << "\n";
      WriteFile(dir.path() / "content.txt", Bytes(text.begin(), text.end()));
      const auto log = dir.path() / "tool.log";
      RunProgram({"openssl", "base64", "-d", "-A", "-in", (dir.path() / "signed.b64").string(), "-out",
                  (dir.path() / "signed.der").string()},
                 log);
      // -noverify leaves out the check of the certificate chain, so no CA file is needed; the
      // signature over the content is still verified.
      std::vector<std::string> verify = {"openssl", "cms",
                                         "-verify", "-noverify",
                                         "-inform", "DER",
                                         "-in",     (dir.path() / "signed.der").string(),
                                         "-out",    (dir.path() / "out.txt").string()};
      if (detached) {
        EXPECT_NE(printed.find("eContent: <ABSENT>"), std::string::npos) << printed;
        // The detached form must fail first without the content. The content file is then added to
        // the same command, which has to succeed below.
        EXPECT_NE(RunProgram(verify, log), 0) << "a detached signature verifies without its content";
        verify.insert(verify.end(), {"-content", (dir.path() / "content.txt").string()});
      }
      EXPECT_EQ(RunProgram(verify, log), 0) << ReadFileText(log);
      // For the attached form this is the content carried in the structure; for the detached form
      // it is the file given with -content.
      EXPECT_EQ(ReadFileText(dir.path() / "out.txt"), text);
    }
  }
}

// ---- the audit trail ----------------------------------------------------------------------------

// Lines of the audit trail among what the system-log writer copied to standard error.
std::vector<std::string> AuditLines(const std::string& stderrText) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < stderrText.size()) {
    // find returns npos for a last line without a line break, and the minimum turns that into the
    // end of the text. The step to end + 1 then ends the loop.
    const std::size_t end = std::min(stderrText.find('\n', at), stderrText.size());
    const std::string line = stderrText.substr(at, end - at);
    // Keeps the lines with the audit prefix and cuts everything up to and including "]: ", so
    // "KestoXHRService-audit[123]: action=Sign" becomes "action=Sign".
    if (line.rfind("KestoXHRService-audit[", 0) == 0) lines.push_back(line.substr(line.find("]: ") + 3));
    at = end + 1;
  }
  return lines;
}

TEST_F(SignIn, EachTokenOperationLeavesOneAuditLineWithoutSecrets) {
  const KeyedSigner& rsa = SignerNamed("RSA");
  const std::string text = "Pay 4711 to 12-345";
  ::testing::internal::CaptureStderr();
  // The answers are not checked here; the codes show up in the audit lines. The capture is already
  // running, so the line for LoadLib is part of what is compared.
  Load();
  SendRaw(json{{"action", "CheckPassword"}, {"data", {{"password", Pin()}}}}.dump());
  host.Then(TypePin(Pin()));
  // Two texts in one request make one line with texts=2, not two lines.
  Send("Sign", {text, text}, {{"serialNo", rsa.serial}});
  SendRaw(R"({"action":"GetAPIVersion"})");  // not a token operation
  // "00" is a single byte and no SHA-256 digest, so the request is refused. Its line then carries
  // the HTTP status in place of a result, and no certificate.
  SendRaw(json{{"action", "SignDigest"}, {"data", {{"digest", "00"}, {"hash", "SHA-256"}}}}.dump());
  const std::string written = ::testing::internal::GetCapturedStderr();
  const std::string origin = "origin=http://localhost";
  const std::string issuer = "issuer=\"C=TW; O=Kesto Test; CN=Kesto Test CA\"";
  // The complete list is compared, so an extra line, for instance one for GetAPIVersion, fails the
  // test as surely as a missing one.
  EXPECT_EQ(AuditLines(written),
            (std::vector<std::string>{
                "action=LoadLib " + origin + " model=eToken result=0",
                "action=CheckPassword " + origin + " result=0",
                "action=Sign " + origin + " texts=2 certificate=" + rsa.serial + " " + issuer + " result=0",
                "action=SignDigest " + origin + " status=400",
            }))
      << written;
  // The search covers everything written to standard error, not only the audit lines.
  EXPECT_EQ(written.find(Pin()), std::string::npos) << "a PIN reached the log";
  EXPECT_EQ(written.find(text), std::string::npos) << "a signed text reached the log";
}

// Quotes and backslashes get a backslash in front, and the line break becomes \x0A. Whatever an
// issuer name contains, as in this example, the record stays on one line and keeps its fields
// apart.
TEST(AuditLine, ValuesThatAreNotPlainWordsAreQuotedAndEscaped) {
  ActionOutcome outcome;
  outcome.code = kPinIncorrect;
  outcome.audit.certificateIssuer = "CN=Eve \"the\" \\ Admin\nforged=line";
  EXPECT_EQ(
      AuditLine("CheckPassword", "https://bank.example", outcome),
      R"(action=CheckPassword origin=https://bank.example issuer="CN=Eve \"the\" \\ Admin\x0Aforged=line" result=0xA0)");
  // An empty origin is written as a pair of quotes, so the field does not vanish, while an outcome
  // without a certificate simply has no such fields.
  EXPECT_EQ(AuditLine("Sign", "", ActionOutcome{}), R"(action=Sign origin="" result=0)");
}

// ---- GetAgentInfo -------------------------------------------------------------------------------

TEST_F(SignIn, GetAgentInfoSaysWhatTheAgentCanDo) {
  // Load is not called first: this action answers without a token module.
  const Answer answer = SendRaw(R"({"action":"GetAgentInfo"})");
  ASSERT_EQ(answer.status, 200);
  // KX_VERSION is joined to the raw strings around it at compile time, so it has to be a string
  // literal. The whole body is compared and the order of an array counts, so a new feature must be
  // added here at its place in the list.
  EXPECT_EQ(answer.body, json::parse(R"({"action":"GetAgentInfo","error_code":"0","result":{
    "version":")" KX_VERSION R"(","apiVersion":"1.0.0",
    "features":["ec","hash","pinpad","authenticate","signDigest","cades","busy503"]}})"));
}

}  // namespace
}  // namespace kx::test
