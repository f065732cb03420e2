#pragma once
// The first and last lines of the PEM texts the agent reads and writes: a certificate, a
// certificate request and a PKCS#7 bundle. The one definition for every layer from crypto/ up.
// The lines carry no line feed.
#include <string>
#include <string_view>

namespace kx {

struct PemLines {
  std::string_view begin;  // "-----BEGIN <label>-----"
  std::string_view end;    // "-----END <label>-----"
};

inline constexpr PemLines kPemCertificate{"-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"};
inline constexpr PemLines kPemCertificateRequest{"-----BEGIN CERTIFICATE REQUEST-----",
                                                 "-----END CERTIFICATE REQUEST-----"};
inline constexpr PemLines kPemPkcs7{"-----BEGIN PKCS7-----", "-----END PKCS7-----"};

// `base64` between the lines, each line ended by a line feed: the first line, "\n", the text as it
// is, "\n", the last line, "\n".
inline std::string PemText(const PemLines& lines, std::string_view base64) {
  std::string text;
  text.reserve(lines.begin.size() + base64.size() + lines.end.size() + 3);
  text.append(lines.begin).append(1, '\n').append(base64).append(1, '\n').append(lines.end).append(1, '\n');
  return text;
}

}  // namespace kx
