#include "tests/support/SoftHsmToken.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/FileContents.h"

extern char** environ;

namespace kx::test {
namespace fs = std::filesystem;

namespace {

bool WriteBytes(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(out);
}

Bytes BnBytes(const BIGNUM* bn) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

Bytes PublicKeyDer(EVP_PKEY* key) {
  int len = i2d_PUBKEY(key, nullptr);
  if (len <= 0) return {};
  Bytes out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  i2d_PUBKEY(key, &p);
  return out;
}

EvpPkeyPtr ParsePublicKey(const Bytes& der) {
  const unsigned char* p = der.data();
  return EvpPkeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

EvpPkeyPtr GenerateRsa(int bits) { return EvpPkeyPtr(EVP_RSA_gen(static_cast<unsigned>(bits))); }

Bytes CertDer(X509* cert) {
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  Bytes out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

X509Ptr MakeCertificate(EVP_PKEY* subjectKey, const CertificateProfile& profile, X509* issuer, EVP_PKEY* issuerKey,
                        bool isCa) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  BIGNUM* raw = nullptr;
  if (BN_hex2bn(&raw, profile.serialHex.c_str()) == 0) return nullptr;
  BignumPtr serial(raw);
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(profile.notBeforeDays) * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(profile.notAfterDays) * 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (profile.subject.empty()) {
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("TW"), -1, -1, 0);
    if (!profile.organization.empty())
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(profile.organization.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(profile.commonName.c_str()), -1, -1, 0);
  }
  for (const auto& [field, value] : profile.subject) {
    // Country as PrintableString, the rest as UTF8String; no length limits are applied.
    const int nid = OBJ_txt2nid(field.c_str());
    ASN1_STRING* text = ASN1_STRING_type_new(field == "C" ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING);
    ASN1_STRING_set(text, value.data(), static_cast<int>(value.size()));
    X509_NAME_ENTRY* entry = X509_NAME_ENTRY_create_by_NID(nullptr, nid, text->type, text->data, text->length);
    X509_NAME_add_entry(name, entry, -1, 0);
    X509_NAME_ENTRY_free(entry);
    ASN1_STRING_free(text);
  }
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), subjectKey);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  const char* bc = isCa ? "critical,CA:TRUE" : "CA:FALSE";
  const char* ku = isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,nonRepudiation";
  const std::string comment(profile.padding, 'k');
  std::vector<std::pair<int, const char*>> extensions;
  if (profile.usageExtensions) extensions = {{NID_basic_constraints, bc}, {NID_key_usage, ku}};
  if (profile.padding > 0) extensions.emplace_back(NID_netscape_comment, comment.c_str());
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return nullptr;
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

}  // namespace

// ---- TempDir, RunProgram -------------------------------------------------------------------

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << tmpl;
    return;
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

int RunProgram(const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- TestCa ---------------------------------------------------------------------------------

TestCa::TestCa() : key_(GenerateRsa(2048)) {
  CertificateProfile profile("Kesto Test CA", "1000");
  profile.notBeforeDays = -2;
  profile.notAfterDays = 3650;
  profile.organization = "Kesto Test";
  if (key_) cert_ = MakeCertificate(key_.get(), profile, nullptr, key_.get(), true);
  if (!cert_) ADD_FAILURE() << "cannot make the test CA";
}

Bytes TestCa::Issue(EVP_PKEY* publicKey, const CertificateProfile& profile) const {
  if (!cert_ || !publicKey) return {};
  X509Ptr cert = MakeCertificate(publicKey, profile, cert_.get(), key_.get(), false);
  if (!cert) {
    ADD_FAILURE() << "cannot issue a certificate for " << profile.commonName;
    return {};
  }
  return CertDer(cert.get());
}

Bytes TestCa::CertificateDer() const { return cert_ ? CertDer(cert_.get()) : Bytes{}; }

// ---- SoftHsmToken ---------------------------------------------------------------------------

SoftHsmToken::SoftHsmToken(std::string label, std::string userPin, std::string soPin)
    : dir_("kx-softhsm-"), label_(std::move(label)), userPin_(std::move(userPin)), soPin_(std::move(soPin)) {
  fs::create_directories(dir_.path() / "tokens");
  {
    std::ofstream conf(ConfPath());
    conf << "directories.tokendir = " << (dir_.path() / "tokens").string() << "\n"
         << "objectstore.backend = file\n"
         << "log.level = ERROR\n"
         << "slots.removable = false\n";
  }
  setenv("SOFTHSM2_CONF", ConfPath().c_str(), 1);
  if (!InitToken(label_, userPin_, soPin_)) ADD_FAILURE() << "cannot initialise the SoftHSM token";
}

SoftHsmToken::~SoftHsmToken() = default;

bool SoftHsmToken::InitToken(const std::string& label, const std::string& userPin, const std::string& soPin) {
  fs::path log = dir_.path() / "init.log";
  int rc = RunProgram(
      {"softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", soPin, "--pin", userPin}, log);
  if (rc != 0) ADD_FAILURE() << "softhsm2-util --init-token: " << ReadFileText(log);
  return rc == 0;
}

bool SoftHsmToken::Reset() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_.path() / "tokens", ec)) fs::remove_all(entry.path(), ec);
  extraTokens_.clear();
  return InitToken(label_, userPin_, soPin_);
}

bool SoftHsmToken::AddToken(const std::string& label, const std::string& userPin, const std::string& soPin) {
  if (!InitToken(label, userPin, soPin)) return false;
  extraTokens_.emplace_back(label, userPin);
  return true;
}

const std::string& SoftHsmToken::PinOf(const std::string& tokenLabel) const {
  for (const auto& [l, pin] : extraTokens_)
    if (l == tokenLabel) return pin;
  return userPin_;
}

bool SoftHsmToken::Pkcs11Tool(std::vector<std::string> args, const std::string& tokenLabel) {
  const std::string& token = tokenLabel.empty() ? label_ : tokenLabel;
  std::vector<std::string> argv = {"pkcs11-tool", "--module", kSoftHsmModule, "--token-label",
                                   token,         "--login",  "--pin",        PinOf(token)};
  argv.insert(argv.end(), args.begin(), args.end());
  fs::path log = dir_.path() / "pkcs11-tool.log";
  int rc = RunProgram(argv, log);
  if (rc != 0) ADD_FAILURE() << "pkcs11-tool failed: " << ReadFileText(log);
  return rc == 0;
}

TokenKeyPair SoftHsmToken::AddKeyPair(const std::string& idHex, const std::string& label, int bits,
                                      const std::string& tokenLabel, bool allowDuplicateId) {
  EvpPkeyPtr key = GenerateRsa(bits);
  if (!key) {
    ADD_FAILURE() << "RSA key generation failed";
    return {};
  }
  return ImportKeyPair(key.get(), idHex, label, tokenLabel, allowDuplicateId);
}

TokenKeyPair SoftHsmToken::ImportKeyPair(EVP_PKEY* key, const std::string& idHex, const std::string& label,
                                         const std::string& tokenLabel, bool allowDuplicateId) {
  const std::string& token = tokenLabel.empty() ? label_ : tokenLabel;
  fs::path pem = dir_.path() / ("key" + std::to_string(++fileCounter_) + ".pem");
  {
    BioPtr bio(BIO_new_file(pem.c_str(), "w"));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      ADD_FAILURE() << "cannot write the key file";
      return {};
    }
  }
  std::vector<std::string> argv = {"softhsm2-util", "--import", pem.string(), "--token", token,       "--label",
                                   label,           "--id",     idHex,        "--pin",   PinOf(token)};
  if (allowDuplicateId) argv.push_back("--force");
  fs::path log = dir_.path() / "import.log";
  int rc = RunProgram(argv, log);
  std::error_code ec;
  fs::remove(pem, ec);
  if (rc != 0) {
    ADD_FAILURE() << "softhsm2-util --import: " << ReadFileText(log);
    return {};
  }
  TokenKeyPair kp;
  kp.idHex = idHex;
  kp.label = label;
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
  BignumPtr nPtr(n), ePtr(e);
  if (n) kp.modulus = BnBytes(n);
  if (e) kp.publicExponent = BnBytes(e);
  kp.publicKeyDer = PublicKeyDer(key);
  EVP_PKEY_up_ref(key);
  kp.key = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  return kp;
}

Bytes SoftHsmToken::AddCertificate(const TokenKeyPair& keyPair, const CertificateProfile& profile,
                                   const std::string& label, const std::string& tokenLabel) {
  if (!keyPair.key) {
    ADD_FAILURE() << "no key pair for the certificate";
    return {};
  }
  Bytes der = ca_.Issue(keyPair.key.get(), profile);
  if (der.empty()) return {};
  if (!WriteCertificate(der, keyPair.idHex, label.empty() ? keyPair.label : label, tokenLabel)) return {};
  return der;
}

SoftHsmToken::Identity SoftHsmToken::AddIdentity(const std::string& idHex, const std::string& label,
                                                 const CertificateProfile& profile, const std::string& tokenLabel) {
  Identity identity;
  identity.key = AddKeyPair(idHex, label, 2048, tokenLabel);
  if (!identity.key.key) return identity;
  identity.certificate = AddCertificate(identity.key, profile, label, tokenLabel);
  return identity;
}

bool SoftHsmToken::WriteCertificate(const Bytes& der, const std::string& idHex, const std::string& label,
                                    const std::string& tokenLabel) {
  fs::path file = dir_.path() / ("cert" + std::to_string(++fileCounter_) + ".der");
  if (!WriteBytes(file, der)) return false;
  bool ok =
      Pkcs11Tool({"--write-object", file.string(), "--type", "cert", "--id", idHex, "--label", label}, tokenLabel);
  std::error_code ec;
  fs::remove(file, ec);
  return ok;
}

bool SoftHsmToken::WriteDataObject(const std::string& label, const Bytes& value, const std::string& application,
                                   const std::string& tokenLabel) {
  fs::path file = dir_.path() / ("data" + std::to_string(++fileCounter_) + ".bin");
  if (!WriteBytes(file, value)) return false;
  bool ok = Pkcs11Tool(
      {"--write-object", file.string(), "--type", "data", "--label", label, "--application-label", application},
      tokenLabel);
  std::error_code ec;
  fs::remove(file, ec);
  return ok;
}

SoftHsmToken& SharedSoftHsmToken() {
  static SoftHsmToken token;
  return token;
}

// ---- signature checks -----------------------------------------------------------------------

Bytes Sha256(const Bytes& data) {
  Bytes out(32);
  std::size_t len = 0;
  EVP_Q_digest(nullptr, "SHA256", nullptr, data.data(), data.size(), out.data(), &len);
  return out;
}

Bytes Sha256DigestInfo(const Bytes& data) {
  Bytes out = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  Bytes digest = Sha256(data);
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

bool VerifySha256RsaPkcs1(const Bytes& publicKeyDer, const Bytes& data, const Bytes& signature) {
  EvpPkeyPtr key = ParsePublicKey(publicKeyDer);
  if (!key) return false;
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

Bytes RsaPublicRecover(const Bytes& publicKeyDer, const Bytes& signature) {
  EvpPkeyPtr key = ParsePublicKey(publicKeyDer);
  if (!key) return {};
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1)
    return {};
  std::size_t len = 0;
  if (EVP_PKEY_verify_recover(ctx.get(), nullptr, &len, signature.data(), signature.size()) != 1) return {};
  Bytes out(len);
  if (EVP_PKEY_verify_recover(ctx.get(), out.data(), &len, signature.data(), signature.size()) != 1) return {};
  out.resize(len);
  return out;
}

Bytes RsaPublicKeyDer(const Bytes& modulus, const Bytes& exponent) {
  BignumPtr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  BignumPtr e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
  OsslParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!n || !e || !bld) return {};
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
  OsslParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return {};
  EvpPkeyPtr key(raw);
  return PublicKeyDer(key.get());
}

}  // namespace kx::test
