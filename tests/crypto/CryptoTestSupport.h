#pragma once
// Helpers for the certificate and crypto tests: a temporary folder, the openssl command-line tool
// as the independent reference, and certificate fixtures made with it.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crypto/OpenSslPtr.h"
#include "tests/support/FileContents.h"
#include "tests/support/SoftHsmToken.h"

namespace kx::test {

using Bytes = std::vector<unsigned char>;

// A temporary folder whose files are named with "/".
class ScratchDir : public TempDir {
 public:
  ScratchDir() : TempDir("kx-crypto-") {}
  std::string operator/(const std::string& name) const { return (path() / name).string(); }
};

// Runs a shell command line; returns its exit status and puts its standard output in `out`.
int Shell(const std::string& command, std::string* out = nullptr);
// Runs `openssl ARGS` and fails the current test when it does not succeed.
std::string OpenSsl(const std::string& arguments);

// ReadFileBytes and ReadFileText (tests/support/FileContents.h) under the names the action tests use.
Bytes ReadBytes(const std::string& path);
std::string ReadText(const std::string& path);
void WriteBytes(const std::string& path, const Bytes& bytes);
void WriteText(const std::string& path, const std::string& text);

std::string ToHex(const Bytes& bytes);  // upper case
Bytes FromHex(const std::string& hex);  // either case
Bytes ToBytes(const std::string& text);

X509Ptr LoadCertificate(const std::string& pemPath);
EvpPkeyPtr LoadPrivateKey(const std::string& pemPath);
Bytes CertificateDer(X509* certificate);

// Certificates made with the openssl tool in a scratch folder.
class CertificateFactory {
 public:
  explicit CertificateFactory(const ScratchDir& dir) : mDir(dir) {}
  // Makes NAME.key (RSA of `bits`) and a self-signed NAME.pem with `subject` ("/C=TW/CN=x").
  std::string SelfSigned(const std::string& name, const std::string& subject, int bits = 1024,
                         const std::string& extra = "");
  // Makes NAME.key and NAME.pem signed by ISSUER (NAME.pem and NAME.key of an earlier call).
  std::string Issued(const std::string& name, const std::string& subject, const std::string& issuer, int bits = 1024,
                     bool ca = false);
  // A PKCS#7 certificate bundle (PEM) of the given certificates, in that order.
  std::string Bundle(const std::string& name, const std::vector<std::string>& certificateNames);
  std::string Path(const std::string& file) const { return mDir / file; }

 private:
  const ScratchDir& mDir;
};

}  // namespace kx::test
