#pragma once
// Test support shared by every suite that needs a real PKCS#11 token.
//
// A SoftHsmToken gives the test process its own SoftHSM 2 token folder: a fresh temporary
// directory with `tokens/` and a `softhsm2.conf` (directories.tokendir, objectstore.backend = file,
// log.level = ERROR). The constructor points SOFTHSM2_CONF at that file in the process
// environment (so it must run before the first C_Initialize of the process) and initialises one
// token with `softhsm2-util --init-token --free`. The folder is removed by the destructor. The
// system token store is never touched.
//
//   kx::test::SoftHsmToken& token = kx::test::SharedSoftHsmToken();   // one per process
//   auto kp = token.AddKeyPair("01", "Kesto Key");                     // RSA-2048 on the token
//   auto cert = token.AddCertificate(kp, {"Alice", "1A2B"});           // CN=Alice, serial 0x1A2B
//   auto id = token.AddIdentity("02", "Bob", {"Bob", "0B0B"});         // both in one step
//   // load kx::test::kSoftHsmModule with OrbPKCS11Utility, log in with token.UserPin() ...
//
// Objects are written by separate processes (softhsm2-util, pkcs11-tool). SoftHSM notices new
// objects in the folder at the next search, but the simplest order is: fill the token first, then
// load the module in the test process.
//
// Every helper reports failure through gtest (ADD_FAILURE with the tool's output) and returns an
// empty result, so a test can `ASSERT_FALSE(kp.modulus.empty())`.
//
// Link target: kx_test_support (brings GTest and OpenSSL). CMake helpers from tests/support:
//   kx_add_softhsm_test(NAME SOURCES ... [LINK ...])  gtest binary, label "softhsm", with the
//                                                      CTest fixture that checks SoftHSM first
//   kx_add_unit_test(NAME SOURCES ... [LINK ...])     gtest binary, label "unit"
// Fault injection: the shared library kx_fault_pkcs11 (see FaultModule.h).
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crypto/OpenSslPtr.h"

namespace kx::test {

inline constexpr const char* kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";

using Bytes = std::vector<std::uint8_t>;

using kx::EvpPkeyPtr;
using kx::X509Ptr;

// A temporary folder removed with everything in it when the object dies.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kx-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs a program (no shell) with the current environment; stdout and stderr go to `log`.
// Returns the exit status (-1 when it could not be started).
int RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& log);

// A key pair put on the token.
struct TokenKeyPair {
  std::string idHex;              // CKA_ID as hexadecimal text ("01")
  std::string label;              // CKA_LABEL of both keys
  Bytes modulus;                  // big-endian, no leading zero
  Bytes publicExponent;           // 01 00 01
  Bytes publicKeyDer;             // SubjectPublicKeyInfo
  std::shared_ptr<EVP_PKEY> key;  // the key itself (private part included), for checks in tests
};

// What a test certificate carries.
struct CertificateProfile {
  CertificateProfile() = default;
  CertificateProfile(std::string cn, std::string serial = "01")
      : commonName(std::move(cn)), serialHex(std::move(serial)) {}
  std::string commonName;
  std::string serialHex = "01";  // serial number as hexadecimal text
  int notBeforeDays = -1;        // validity relative to now, in days
  int notAfterDays = 365;
  std::string organization;  // O= when not empty
  // When not empty, the subject instead of C=TW, O=organization, CN=commonName: entries in order,
  // e.g. {{"C","TW"},{"CN","Wang Xiao"}}, values in UTF-8, set as they are (Country as
  // PrintableString, the rest as UTF8String, no length limits).
  std::vector<std::pair<std::string, std::string>> subject;
  std::size_t padding = 0;      // bytes of a comment extension that make the certificate larger
  bool usageExtensions = true;  // basic constraints and key usage; without: no other extension
};

// A self-signed RSA-2048 test CA that issues certificates.
class TestCa {
 public:
  TestCa();
  // Issues a certificate for `publicKey` (DER of the certificate; empty on failure).
  Bytes Issue(EVP_PKEY* publicKey, const CertificateProfile& profile) const;
  Bytes CertificateDer() const;
  X509* certificate() const { return cert_.get(); }
  EVP_PKEY* key() const { return key_.get(); }

 private:
  EvpPkeyPtr key_;
  X509Ptr cert_;
};

class SoftHsmToken {
 public:
  // Makes the folder, sets SOFTHSM2_CONF and initialises a token with these values.
  explicit SoftHsmToken(std::string label = "KestoTest", std::string userPin = "123456",
                        std::string soPin = "12345678");
  ~SoftHsmToken();
  SoftHsmToken(const SoftHsmToken&) = delete;
  SoftHsmToken& operator=(const SoftHsmToken&) = delete;

  const std::string& Label() const { return label_; }
  const std::string& UserPin() const { return userPin_; }
  const std::string& SoPin() const { return soPin_; }
  const std::filesystem::path& Folder() const { return dir_.path(); }
  std::filesystem::path ConfPath() const { return dir_.path() / "softhsm2.conf"; }
  static const char* ModulePath() { return kSoftHsmModule; }
  const TestCa& Ca() const { return ca_; }

  // Wipes the token folder and initialises the main token again (same label and PINs).
  bool Reset();
  // Initialises one more token in the next free slot (a second "reader").
  bool AddToken(const std::string& label, const std::string& userPin, const std::string& soPin);

  // Generates an RSA key of `bits` and imports it as a private/public key pair with CKA_ID
  // `idHex` and CKA_LABEL `label` (private key: CKA_SIGN, CKA_PRIVATE). Set `tokenLabel` to write
  // to another token made with AddToken. `allowDuplicateId` imports even if the ID is in use.
  TokenKeyPair AddKeyPair(const std::string& idHex, const std::string& label, int bits = 2048,
                          const std::string& tokenLabel = {}, bool allowDuplicateId = false);
  // Imports an existing key (e.g. the same key twice under two IDs).
  TokenKeyPair ImportKeyPair(EVP_PKEY* key, const std::string& idHex, const std::string& label,
                             const std::string& tokenLabel = {}, bool allowDuplicateId = true);
  // Issues a certificate for the key pair from the test CA and writes it to the token with the
  // key pair's CKA_ID and label (or `label` when given). Returns the DER.
  Bytes AddCertificate(const TokenKeyPair& keyPair, const CertificateProfile& profile, const std::string& label = {},
                       const std::string& tokenLabel = {});
  // A key pair and its certificate in one step (same CKA_ID and label on all three objects).
  struct Identity {
    TokenKeyPair key;
    Bytes certificate;
  };
  Identity AddIdentity(const std::string& idHex, const std::string& label, const CertificateProfile& profile,
                       const std::string& tokenLabel = {});
  // Writes a certificate object from DER bytes.
  bool WriteCertificate(const Bytes& der, const std::string& idHex, const std::string& label,
                        const std::string& tokenLabel = {});
  // Writes a public data object (CKO_DATA) with label, value and application label.
  bool WriteDataObject(const std::string& label, const Bytes& value, const std::string& application = "Kesto",
                       const std::string& tokenLabel = {});

 private:
  bool InitToken(const std::string& label, const std::string& userPin, const std::string& soPin);
  bool Pkcs11Tool(std::vector<std::string> args, const std::string& tokenLabel);
  const std::string& PinOf(const std::string& tokenLabel) const;

  TempDir dir_;
  std::string label_, userPin_, soPin_;
  std::vector<std::pair<std::string, std::string>> extraTokens_;  // label, user PIN
  TestCa ca_;
  int fileCounter_ = 0;
};

// The process-wide token, made on first use (before any module is initialised by the test).
SoftHsmToken& SharedSoftHsmToken();

// Helpers for checking signatures made on the token.
Bytes Sha256(const Bytes& data);
// DER DigestInfo of SHA-256 (19-byte prefix + digest, 51 bytes).
Bytes Sha256DigestInfo(const Bytes& data);
// PKCS#1 v1.5 verification of `signature` over `data` hashed with SHA-256 by `publicKeyDer`.
bool VerifySha256RsaPkcs1(const Bytes& publicKeyDer, const Bytes& data, const Bytes& signature);
// Raw RSA public operation: recovers the padded block of a PKCS#1 v1.5 signature.
Bytes RsaPublicRecover(const Bytes& publicKeyDer, const Bytes& signature);
// SubjectPublicKeyInfo DER for an RSA modulus and exponent (as read from a token).
Bytes RsaPublicKeyDer(const Bytes& modulus, const Bytes& exponent);

}  // namespace kx::test
