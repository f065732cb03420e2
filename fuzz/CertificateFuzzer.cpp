// Arbitrary DER as a token can hand back for a certificate object: decoded as the inventory
// decodes it, then every getter of the certificate utility and the name texts built from them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "actions/CertificateSupport.h"
#include "crypto/CertificateUtility.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<unsigned char> der(data, data + size);
  const kx::X509Ptr certificate = kx::DecodeCertificate(der);
  if (certificate == nullptr) return 0;
  X509* x509 = certificate.get();

  CertificateUtility utility;
  CertificateUtility::Bytes bytes;
  std::string text;
  std::string commonName;
  utility.GetX509CertSerialNumberDER(x509, bytes);
  utility.GetX509CertSubjectDER(x509, bytes);
  if (utility.GetX509CertSubjectString(x509, &text, &commonName) == 0 || !text.empty()) {
    (void)kx::PrintedNameToUtf8(text);
    (void)kx::NameValueToUtf8(commonName);
  }
  if (utility.GetX509CertIssuerString(x509, text) == 0) (void)kx::PrintedNameToUtf8(text);
  if (utility.GetX509CertSerialNumberString(x509, text) == 0) {
    // Upper-case hexadecimal text, two digits per byte ("-" first for a negative value).
    const std::string_view digits = std::string_view(text).substr(!text.empty() && text[0] == '-' ? 1 : 0);
    KX_FUZZ_CHECK(digits.size() % 2 == 0);
    for (const char c : digits) KX_FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
  }
  if (utility.GetX509CertBeginDate(x509, text) == 0) KX_FUZZ_CHECK(!text.empty() && text.back() == 'Z');
  if (utility.GetX509CertEndDate(x509, text) == 0) KX_FUZZ_CHECK(!text.empty() && text.back() == 'Z');
  CertificateUtility::Bytes exponent;
  CertificateUtility::Bytes modulus;
  if (utility.GetX509CertExponentAndModulus(x509, exponent, modulus) == 0) {
    KX_FUZZ_CHECK(modulus.empty() || modulus.front() != 0);
  }
  (void)kx::Base64Line(der);
  return 0;
}
