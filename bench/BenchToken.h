#pragma once
// The token the benchmarks sign on: the process's SoftHSM token (tests/support/SoftHsmToken.h)
// with one signer, and the token wrapper opened on it.
#include <string>

#include "tests/support/SoftHsmToken.h"
#include "token/OrbPKCS11Utility.h"

namespace kx::bench {

// The signer's certificate subject and serial number.
inline constexpr const char* kBenchSigner = "Bench Signer";
inline constexpr const char* kBenchSerial = "B0B0";

// Adds the benchmarks' signer to the token: a 2048-bit key pair with CKA_ID `idHex` and `label`,
// and a certificate for it (CN=Bench Signer, serial B0B0) from the test CA.
inline kx::test::SoftHsmToken::Identity AddBenchSigner(const std::string& idHex, const std::string& label) {
  return kx::test::SharedSoftHsmToken().AddIdentity(idHex, label, {kBenchSigner, kBenchSerial});
}

// Loads SoftHSM into `token` and logs the user in; true when both worked.
inline bool OpenBenchToken(OrbPKCS11Utility& token) {
  const std::string path = kx::test::kSoftHsmModule;
  const std::string& pin = kx::test::SharedSoftHsmToken().UserPin();
  return token.load_library(path.c_str(), path.size(), true) == 0 &&
         token.login_token(reinterpret_cast<const unsigned char*>(pin.data()), pin.size()) == 0;
}

}  // namespace kx::bench
