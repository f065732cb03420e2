/*
 * Makes two RSA keys with certificates once per suite, sends requests to the service and repeats
 * the cryptography with the openssl tool for comparison. The scratch directory is shared by all
 * tests of a suite, while the service belongs to each test. The tool helpers pass data through
 * fixed file names there, so each call overwrites the files of the one before and calls must not
 * overlap.
 */
#include "EncryptionActionsFixture.h"

namespace kx::test {

void EncryptionActions::SetUpTestSuite() {
  sDir = new ScratchDir();
  CertificateFactory make(*sDir);
  make.SelfSigned("user", "/C=TW/CN=Test User", 2048);
  make.SelfSigned("small", "/CN=Small Key", 1024);
}

void EncryptionActions::TearDownTestSuite() {
  delete sDir;
  sDir = nullptr;
}

EncryptionActions::Answer EncryptionActions::Send(const nlohmann::json& request, const std::string& referer) {
  Answer answer;
  static_cast<ActionAnswer&>(answer) = service.SendBody(request.dump(), referer);
  return answer;
}

Bytes EncryptionActions::ToolRsaDecrypt(const std::string& keyName, const Bytes& cipher, const std::string& padding) {
  WriteBytes(Path("rsa.in"), cipher);
  OpenSsl("pkeyutl -decrypt -inkey " + Path(keyName + ".key") + " -pkeyopt rsa_padding_mode:" + padding + " -in " +
          Path("rsa.in") + " -out " + Path("rsa.out"));
  return ReadBytes(Path("rsa.out"));
}

Bytes EncryptionActions::ToolEncrypt(const std::string& cipher, const Bytes& key, const Bytes& data,
                                     const std::string& extra) {
  WriteBytes(Path("enc.in"), data);
  OpenSsl("enc -" + cipher + " -K " + ToHex(key) + " " + extra + " -in " + Path("enc.in") + " -out " + Path("enc.out"));
  return ReadBytes(Path("enc.out"));
}

std::string EncryptionActions::ModulusHex(const std::string& keyName) {
  const std::string text = OpenSsl("rsa -noout -modulus -in " + Path(keyName + ".key"));
  // Keeps the digits after "Modulus=" and drops the line end, which would otherwise end up inside
  // the request parameter.
  std::string hex = text.substr(text.find('=') + 1);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  return hex;
}

}  // namespace kx::test
