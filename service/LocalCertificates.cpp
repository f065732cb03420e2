#include "service/LocalCertificates.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "base/BoundedFile.h"
#include "base/Free.h"
#include "base/PrivateFiles.h"
#include "base/ServiceLog.h"
#include "base/Settings.h"
#include "crypto/OpenSslError.h"
#include "crypto/OpenSslPtr.h"
#include "crypto/PemFiles.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION_free>>;

constexpr long kRootValidityDays = 3650;   // 10 years
constexpr long kServerValidityDays = 730;  // 2 years (under the 825 days some platforms allow)
constexpr long kBackdateSeconds = 3600;    // tolerate a clock a little behind

// The root may only vouch for the loopback endpoint.
constexpr const char* kRootNameConstraints =
    "critical,permitted;IP:127.0.0.1/255.255.255.255,"
    "permitted;IP:::1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF,permitted;DNS:localhost";

// `what` failed, with OpenSSL's reason when it gives one.
std::string OpenSslFailure(const char* what) {
  const std::string reason = OpenSslError("");
  return reason.empty() ? std::string(what) : what + (": " + reason);
}

std::string SystemError(const char* what, const fs::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

EvpPkeyPtr NewKey() { return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

bool SetRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bytes[0] &= 0x7F;  // positive
  bytes[0] |= 0x40;  // and always 16 bytes long
  BignumPtr serial(BN_bin2bn(bytes, sizeof bytes, nullptr));
  return serial && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr;
}

X509NamePtr MakeName(const std::string& commonName) {
  X509NamePtr name(X509_NAME_new());
  if (!name) return name;
  const auto add = [&](const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) == 1;
  };
  if (!add("O", "KestoXHRService") || !add("CN", commonName)) name.reset();
  return name;
}

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtensionPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A certificate body: version 3, random serial, names, validity and public key.
X509Ptr NewCertificate(const X509_NAME* subject, const X509_NAME* issuer, EVP_PKEY* publicKey, long days) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 || !SetRandomSerial(cert.get()) ||
      X509_set_subject_name(cert.get(), subject) != 1 || X509_set_issuer_name(cert.get(), issuer) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kBackdateSeconds) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(days), 0, nullptr) == nullptr ||
      X509_set_pubkey(cert.get(), publicKey) != 1) {
    cert.reset();
  }
  return cert;
}

struct CertificateSet {
  std::vector<unsigned char> rootDer;
  std::string rootPem;
  std::string serverPem;
  std::string serverKeyPem;  // encrypted
};

std::string PemOf(const X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

bool MakeCertificateSet(const std::string& passphrase, CertificateSet& out, std::string& error) {
  // Root CA. Its key exists only in this scope.
  EvpPkeyPtr rootKey = NewKey();
  if (!rootKey) {
    error = OpenSslFailure("cannot make the root key");
    return false;
  }
  unsigned char tag[4];
  if (RAND_bytes(tag, sizeof tag) != 1) {
    error = OpenSslFailure("no random bytes");
    return false;
  }
  char tagHex[9];
  std::snprintf(tagHex, sizeof tagHex, "%02X%02X%02X%02X", tag[0], tag[1], tag[2], tag[3]);
  // Each installation's root has a name of its own, so roots of earlier installations that are
  // still in a trust store are never taken for it.
  const X509NamePtr rootName = MakeName(std::string("KestoXHRService Local Root CA ") + tagHex);
  const X509NamePtr serverName = MakeName("localhost");
  if (!rootName || !serverName) {
    error = OpenSslFailure("cannot make the certificate names");
    return false;
  }
  X509Ptr root = NewCertificate(rootName.get(), rootName.get(), rootKey.get(), kRootValidityDays);
  if (!root || !AddExtension(root.get(), root.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !AddExtension(root.get(), root.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(root.get(), root.get(), NID_subject_key_identifier, "hash") ||
      !AddExtension(root.get(), root.get(), NID_name_constraints, kRootNameConstraints) ||
      X509_sign(root.get(), rootKey.get(), EVP_sha256()) == 0) {
    error = OpenSslFailure("cannot make the root certificate");
    return false;
  }

  // Server certificate, signed by the root.
  EvpPkeyPtr serverKey = NewKey();
  if (!serverKey) {
    error = OpenSslFailure("cannot make the server key");
    return false;
  }
  X509Ptr server = NewCertificate(serverName.get(), rootName.get(), serverKey.get(), kServerValidityDays);
  if (!server || !AddExtension(server.get(), root.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(server.get(), root.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExtension(server.get(), root.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(server.get(), root.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") ||
      !AddExtension(server.get(), root.get(), NID_subject_key_identifier, "hash") ||
      !AddExtension(server.get(), root.get(), NID_authority_key_identifier, "keyid:always") ||
      X509_sign(server.get(), rootKey.get(), EVP_sha256()) == 0) {
    error = OpenSslFailure("cannot make the server certificate");
    return false;
  }
  // The root has signed all it will ever sign: destroy its key now. Freeing an EC key clears its
  // private scalar (BN_clear_free) before the memory is released; it was never written anywhere.
  rootKey.reset();

  unsigned char* der = nullptr;
  const int derLength = i2d_X509(root.get(), &der);
  if (derLength <= 0) {
    error = OpenSslFailure("cannot encode the root certificate");
    return false;
  }
  out.rootDer.assign(der, der + derLength);
  OPENSSL_free(der);
  out.rootPem = PemOf(root.get());
  out.serverPem = PemOf(server.get());

  BioPtr keyBio(BIO_new(BIO_s_mem()));
  if (!keyBio || PEM_write_bio_PKCS8PrivateKey(keyBio.get(), serverKey.get(), EVP_aes_256_cbc(), passphrase.data(),
                                               static_cast<int>(passphrase.size()), nullptr, nullptr) != 1) {
    error = OpenSslFailure("cannot encrypt the server key");
    return false;
  }
  char* keyData = nullptr;
  const long keySize = BIO_get_mem_data(keyBio.get(), &keyData);
  out.serverKeyPem.assign(keyData, static_cast<std::size_t>(keySize));
  if (out.rootPem.empty() || out.serverPem.empty() || out.serverKeyPem.empty()) {
    error = OpenSslFailure("cannot encode the certificates");
    return false;
  }
  return true;
}

// Files written beside their targets and renamed into place; whatever is not renamed is removed.
class StagedFiles {
 public:
  explicit StagedFiles(fs::path dir) : mDir(std::move(dir)) {}
  ~StagedFiles() {
    std::error_code ec;
    for (const auto& file : mFiles) fs::remove(file.temp, ec);
  }
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;

  bool Stage(const fs::path& target, const void* data, std::size_t size, mode_t mode, std::string& error) {
    std::string name = (mDir / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(name.data());  // made with mode 0600
    if (fd < 0) {
      error = SystemError("cannot create a file in", mDir);
      return false;
    }
    mFiles.push_back({name, target});
    bool ok = fchmod(fd, mode) == 0;
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (ok && size > 0) {
      const ssize_t written = write(fd, bytes, size);
      if (written < 0 && errno == EINTR) continue;
      ok = written > 0;
      if (ok) {
        bytes += written;
        size -= static_cast<std::size_t>(written);
      }
    }
    ok = ok && fsync(fd) == 0;
    if (!ok) error = SystemError("cannot write", name);
    if (close(fd) != 0 && ok) {
      error = SystemError("cannot write", name);
      ok = false;
    }
    return ok;
  }

  // Renames every staged file into place, in the order staged.
  bool Commit(std::string& error) {
    for (auto& file : mFiles) {
      if (std::rename(file.temp.c_str(), file.target.c_str()) != 0) {
        error = SystemError("cannot replace", file.target);
        return false;
      }
      file.temp.clear();
    }
    if (const int dirFd = open(mDir.c_str(), O_RDONLY | O_DIRECTORY); dirFd >= 0) {
      fsync(dirFd);
      close(dirFd);
    }
    return true;
  }

 private:
  struct File {
    fs::path temp;
    fs::path target;
  };
  fs::path mDir;
  std::vector<File> mFiles;
};

// A resources folder of this user's own that others may use (one an earlier version made under
// a umask such as 002) is narrowed to 0700: its files name the module the agent loads and hold
// the server key. Another user's folder (a deployment's complete set) is left as it is.
void NarrowOwnFolder(const fs::path& dir) {
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 077) == 0) {
    return;
  }
  if (std::string error; MakeFolderPrivate(dir, error)) {
    ServiceLog(LOG_INFO, "The resources folder %s was open to others; it is now the user's alone.", dir.c_str());
  } else {
    ServiceLog(LOG_ERR, "The resources folder %s is open to others: %s", dir.c_str(), error.c_str());
  }
}

}  // namespace

std::vector<std::string> MissingCertificateFiles(const CertificatePaths& files) {
  std::vector<std::string> missing;
  std::error_code ec;
  for (const auto* path : {&files.rootDer, &files.rootCer, &files.serverCer, &files.serverKey}) {
    if (!fs::is_regular_file(*path, ec)) missing.push_back(path->filename().string());
  }
  return missing;
}

bool EndsWithinRenewalLimit(const X509* serverCertificate) {
  std::time_t limit = std::time(nullptr) + kCertificateRenewalDays * 24 * 3600;
  return X509_cmp_time(X509_get0_notAfter(serverCertificate), &limit) <= 0;
}

std::string CertificateSetRenewalReason(const CertificatePaths& files) {
  if (const auto missing = MissingCertificateFiles(files); !missing.empty()) return missing.front() + " is missing";
  const X509Ptr server = ReadPemCertificate(files.serverCer);
  ERR_clear_error();
  if (!server) return files.serverCer.filename().string() + " cannot be read";
  if (EndsWithinRenewalLimit(server.get())) {
    return files.serverCer.filename().string() + " expires within " + std::to_string(kCertificateRenewalDays) + " days";
  }
  return {};
}

ServerKeyCheck CheckServerKey(const CertificatePaths& files, const std::string& passphrase) {
  ServerKeyCheck check;
  FileRead read = FileRead::kOk;
  const X509Ptr certificate = ReadPemCertificate(files.serverCer, &read);
  if (read != FileRead::kOk) {
    check.verdict = ServerKeyVerdict::kCertificateUnreadable;
  } else if (!certificate) {
    check.verdict = ServerKeyVerdict::kCertificateNotPem;
    check.reason = OpenSslError("unknown reason");
  } else if (const EvpPkeyPtr key = ReadPemPrivateKey(files.serverKey, passphrase, &read); read != FileRead::kOk) {
    check.verdict = ServerKeyVerdict::kKeyUnreadable;
  } else if (!key) {
    check.verdict = ServerKeyVerdict::kKeyNotDecrypted;
    check.reason = OpenSslError("unknown reason");
  } else if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    check.verdict = ServerKeyVerdict::kKeyNotOfCertificate;
  }
  ERR_clear_error();
  return check;
}

bool EnsureLocalCertificates(const fs::path& resourcesDir, const std::string& passphrase, std::string& error) {
  NarrowOwnFolder(resourcesDir);
  const CertificatePaths files = CertificatePathsIn(resourcesDir);
  const std::string reason = CertificateSetRenewalReason(files);
  if (reason.empty()) return true;
  if (passphrase.empty()) {
    error = "the key pass phrase is empty; the server key cannot be encrypted";
    return false;
  }
  ServiceLog(LOG_INFO, "Certificates in %s: %s; a new set is made.", resourcesDir.c_str(), reason.c_str());

  std::error_code ec;
  if (std::string folderError; !MakeFolderPrivate(resourcesDir, folderError)) {
    error = "cannot make " + resourcesDir.string() + " a folder of this user's own: " + folderError;
    return false;
  }
  CertificateSet set;
  if (!MakeCertificateSet(passphrase, set, error)) return false;

  // The root "der" file goes last and is removed first: until the new set is complete, the
  // folder never holds a complete set that mixes old and new files.
  StagedFiles staged(resourcesDir);
  if (!staged.Stage(files.serverKey, set.serverKeyPem.data(), set.serverKeyPem.size(), 0600, error) ||
      !staged.Stage(files.serverCer, set.serverPem.data(), set.serverPem.size(), 0600, error) ||
      !staged.Stage(files.rootCer, set.rootPem.data(), set.rootPem.size(), 0600, error) ||
      !staged.Stage(files.rootDer, set.rootDer.data(), set.rootDer.size(), 0600, error)) {
    return false;
  }
  fs::remove(files.rootDer, ec);
  if (ec) {
    error = "cannot replace " + files.rootDer.string() + ": " + ec.message();
    return false;
  }
  if (!staged.Commit(error)) return false;
  ServiceLog(LOG_INFO, "New root and server certificates made in %s.", resourcesDir.c_str());
  return true;
}

}  // namespace kx
