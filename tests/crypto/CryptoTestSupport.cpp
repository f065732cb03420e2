/*
 * Runs the command-line tool through a shell pipe and moves test data between files, hex text and
 * byte vectors, so that tests can hold results against an outside reference. OpenSsl builds on
 * Shell, and CertificateFactory builds its fixtures from OpenSsl calls. Its methods share state
 * only through files in the scratch folder, found again by name, so an issuer or a bundled
 * certificate must be made before the call that refers to it.
 */
#include "CryptoTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kx::test {

int Shell(const std::string& command, std::string* out) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  std::array<char, 4096> buffer{};
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) text.append(buffer.data(), got);
  // The pipe is read to its end first, because a child still writing could otherwise block or be
  // cut off. pclose then waits for it and yields a wait status, not the plain exit code.
  const int status = pclose(pipe);
  if (out != nullptr) *out = text;
  // A command ended by a signal has no exit code, so it gives -1, as a failed popen does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string OpenSsl(const std::string& arguments) {
  std::string out;
  // Standard error is merged in so that a failure message shows the tool's own diagnosis. The
  // returned text can therefore hold warnings too.
  const int status = Shell("openssl " + arguments + " 2>&1", &out);
  EXPECT_EQ(status, 0) << "openssl " << arguments << "\n" << out;
  return out;
}

Bytes ReadBytes(const std::string& path) { return ReadFileBytes(path); }

std::string ReadText(const std::string& path) { return ReadFileText(path); }

void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void WriteText(const std::string& path, const std::string& text) { WriteBytes(path, ToBytes(text)); }

std::string ToHex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  // Writing i + 1 < size keeps the unsigned arithmetic right for empty text and drops a lone last
  // digit: "0A1" gives just 0A.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

X509Ptr LoadCertificate(const std::string& pemPath) {
  BioPtr bio(BIO_new_file(pemPath.c_str(), "r"));
  // A file that cannot be opened gives a null pointer, not a test failure, so callers check the
  // result.
  return X509Ptr(bio != nullptr ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

EvpPkeyPtr LoadPrivateKey(const std::string& pemPath) {
  BioPtr bio(BIO_new_file(pemPath.c_str(), "r"));
  return EvpPkeyPtr(bio != nullptr ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Bytes CertificateDer(X509* certificate) {
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, which is why it is handed to an owner
  // before the copy is made.
  const int length = i2d_X509(certificate, &der);
  if (length <= 0) return {};
  OpenSslBytes owner(der);
  return Bytes(der, der + length);
}

std::string CertificateFactory::SelfSigned(const std::string& name, const std::string& subject, int bits,
                                           const std::string& extra) {
  const std::string key = Path(name + ".key");
  const std::string pem = Path(name + ".pem");
  // -nodes leaves the key unencrypted, so later calls can read it without a pass phrase. The
  // subject is single-quoted for the shell, while extra is passed on as raw options.
  OpenSsl("req -x509 -new -newkey rsa:" + std::to_string(bits) + " -nodes -keyout " + key + " -out " + pem +
          " -days 30 -utf8 -subj '" + subject + "' " + extra);
  return pem;
}

std::string CertificateFactory::Issued(const std::string& name, const std::string& subject, const std::string& issuer,
                                       int bits, bool ca) {
  const std::string key = Path(name + ".key");
  const std::string csr = Path(name + ".csr");
  const std::string pem = Path(name + ".pem");
  OpenSsl("req -new -newkey rsa:" + std::to_string(bits) + " -nodes -keyout " + key + " -out " + csr +
          " -utf8 -subj '" + subject + "'");
  std::string extensions;
  if (ca) {
    // The CA flag reaches the certificate through this file, given to the signing step below and
    // not to the request.
    WriteText(Path(name + ".ext"), "basicConstraints=critical,CA:TRUE\n");
    extensions = " -extfile " + Path(name + ".ext");
  }
  OpenSsl("x509 -req -in " + csr + " -CA " + Path(issuer + ".pem") + " -CAkey " + Path(issuer + ".key") +
          " -CAcreateserial -out " + pem + " -days 30" + extensions);
  return pem;
}

std::string CertificateFactory::Bundle(const std::string& name, const std::vector<std::string>& certificateNames) {
  std::string arguments = "crl2pkcs7 -nocrl -out " + Path(name + ".p7b");
  for (const std::string& certificate : certificateNames) arguments += " -certfile " + Path(certificate + ".pem");
  OpenSsl(arguments);
  return ReadFileText(Path(name + ".p7b"));
}

}  // namespace kx::test
