#pragma once
// Shared set-up of the enrolment and card provisioning tests: a freshly initialised SoftHSM token
// for each test, served as the "eToken" model and, through the forwarding fault module, as the
// "TWCA" model; a certification authority run with the openssl command line; and readings of the
// token made with pkcs11-tool.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "CryptoTestSupport.h"
#include "LibraryActionsFixture.h"

namespace kx::test {

// One object as `pkcs11-tool -O` lists it.
struct ListedObject {
  std::string kind;   // "Data object", "Certificate Object", "Public Key Object", "Private Key Object"
  std::string label;  // without the quotes pkcs11-tool puts around data object labels
  std::string id;     // hexadecimal as listed (keys and certificates)
  std::string application;
};

class Enrolment : public LibraryActions {
 protected:
  void SetUp() override;

  // A service whose "eToken" model is SoftHSM and whose "TWCA" model is the fault module.
  void UseModels();
  // LoadLib for `model` and CheckPassword with the PIN in the request; false on any failure.
  bool LoadAndLogIn(const std::string& model = "eToken");

  // The token's objects as pkcs11-tool lists them after logging in.
  std::vector<ListedObject> ListObjects();
  // How many listed objects have this kind (prefix) and label.
  int Count(const std::vector<ListedObject>& objects, const std::string& kind, const std::string& label);
  // CKA_VALUE of an object (type "data", "cert" or "pubkey") read with pkcs11-tool.
  Bytes ReadObject(const std::string& type, const std::string& label);
  // The modulus of a public key on the token, as `openssl rsa -modulus` prints it ("Modulus=HEX").
  std::string TokenPublicKeyModulus(const std::string& label);
  // Runs pkcs11-tool on the token with the user PIN.
  bool Pkcs11Tool(const std::vector<std::string>& arguments);
  // Writes a key pair made by openssl as two objects with their own labels (as other tools do).
  bool WriteKeyPair(const std::string& privateLabel, const std::string& publicLabel, const std::string& idHex);

  // The Base64 body of an answer as a PEM request file; returns its path.
  std::string RequestFile(const std::string& body, const std::string& name);
  // The test CA ("ca.pem"/"ca.key", made once per test) issues a certificate for the request in
  // `requestPath`, with the serial number given in hexadecimal and optionally another subject.
  // Returns the certificate's path.
  std::string Issue(const std::string& requestPath, const std::string& name, const std::string& serialHex,
                    const std::string& subject = {});
  // A PKCS#7 bundle (PEM text) of the certificates at these paths, in this order.
  std::string BundleOf(const std::vector<std::string>& certificatePaths, const std::string& name);
  // The Base64 lines of a PEM text (BEGIN/END lines left out).
  static std::vector<std::string> PemLines(const std::string& pem);
  static std::string Join(const std::vector<std::string>& lines, const std::string& separator);

  ScratchDir dir;
  CertificateFactory factory{dir};
  std::string caPath;
};

}  // namespace kx::test
