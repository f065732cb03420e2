// Arbitrary text as the PKCS#7 bundle of installCert (issued certificate and its chain) and of
// LoadCertB64 (a bundle matched against the token key's modulus): the text as sent and in the
// PEM frame those actions put around bare Base64.
//
// Input: one byte of modulus length (0: the modulus of the bundle's own end-entity certificate,
// when there is one), that many bytes of modulus, then the bundle text.
#include <openssl/pem.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/CertificateUtility.h"
#include "crypto/OpenSslPtr.h"
#include "crypto/PemLines.h"
#include "fuzz/FuzzSupport.h"

namespace {

const unsigned char* Bytes(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

void TryBundle(const std::string& bundle, std::vector<unsigned char> modulus) {
  CertificateUtility utility;
  kx::X509Ptr certificate;
  utility.ConvertP7CertToX509(Bytes(bundle), bundle.size(), certificate);
  if (modulus.empty() && certificate != nullptr) {
    CertificateUtility::Bytes exponent;
    utility.GetX509CertExponentAndModulus(certificate.get(), exponent, modulus);
  }
  std::string pem;
  if (utility.ConvertCertPKCS7ToX509PEM(Bytes(bundle), bundle.size(), modulus.data(), modulus.size(), pem) == 0) {
    // What LoadCertB64 does with the result: read it back as a certificate.
    kx::BioPtr input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    KX_FUZZ_CHECK(input != nullptr);
    kx::X509Ptr again(PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr));
    KX_FUZZ_CHECK(again != nullptr);
    char publicKey[4096];
    std::uint64_t capacity = sizeof publicKey;
    utility.GetPublicKeyPEMFromCertPEM(pem.c_str(), publicKey, &capacity);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t modulusLength = data[0];
  if (modulusLength > size - 1) modulusLength = size - 1;
  std::vector<unsigned char> modulus(data + 1, data + 1 + modulusLength);
  const std::string text(reinterpret_cast<const char*>(data) + 1 + modulusLength, size - 1 - modulusLength);

  TryBundle(text, modulus);
  if (text.find(kx::kPemPkcs7.begin) == std::string::npos) {
    std::string framed = text;
    std::erase(framed, '\n');
    TryBundle(kx::PemText(kx::kPemPkcs7, framed), modulus);
  }
  return 0;
}
