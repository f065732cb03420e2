/*
 * Reads certificate objects from a PKCS#11 token as DER and turns DER, name texts and the clock
 * into strings to compare or answer with. The bytes ReadCertificateValue puts in `der` can go on
 * to DecodeCertificate for an X.509 object or to CertificateBase64 for text. Names pass through
 * two opposite conversions, from UTF-8 to the one-byte printed form and back, and a search text
 * runs through both so that it has the same form as a converted printed name. The functions keep
 * no state between calls.
 */
#include "actions/CertificateSupport.h"

#include <openssl/x509.h>

#include <cstdio>
#include <ctime>

#include "crypto/OrbCryptoUtility.h"
#include "ui/DialogHosts.h"

namespace kx {
namespace {

// Decodes one UTF-8 sequence at `at`; returns its length (0 when the bytes there are not a valid
// sequence: overlong forms, surrogates and values above U+10FFFF are refused).
std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& out) {
  // `at` must be below text.size(): the lead byte is read before any length test.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x02, becomes 0x82, then 0x20AC.
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  out = value;
  return length;
}

void AppendLatin1(std::string& out, unsigned char c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {
    // 0xE9 becomes C3 A9: its top two bits go into the lead byte, its low six into the second.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    const std::size_t n = DecodeUtf8(text, at, c);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

}  // namespace

CK_RV ReadCertificateValue(OrbPKCS11Utility& token, CK_OBJECT_HANDLE handle, bool withLabel,
                           std::vector<unsigned char>& der) {
  std::vector<unsigned char> value(kCertificateValueCapacity, 0);
  std::vector<unsigned char> label(kCertificateLabelCapacity, 0);
  CK_ATTRIBUTE tmpl[2] = {
      {CKA_VALUE, value.data(), kCertificateValueCapacity},
      {CKA_LABEL, label.data(), kCertificateLabelCapacity},
  };
  const CK_RV rv = token.get_attributes_by_handle(handle, tmpl, withLabel ? 2 : 1);
  if (rv != CKR_OK) return rv;
  // A module must not report more than the room it was given; never trust it to.
  if (tmpl[0].ulValueLen > kCertificateValueCapacity) return CKR_BUFFER_TOO_SMALL;
  // Cuts off the unused zero fill. `der` is written only after this, so a failed read leaves the
  // caller's bytes as they were.
  value.resize(static_cast<std::size_t>(tmpl[0].ulValueLen));
  der = std::move(value);
  return CKR_OK;
}

X509Ptr DecodeCertificate(const std::vector<unsigned char>& der) {
  if (der.empty()) return nullptr;
  const unsigned char* p = der.data();
  // d2i_X509 advances the pointer it is given, hence the separate `p`.
  X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  return certificate;
}

std::string CertificateBase64(const std::vector<unsigned char>& der) {
  const OrbCryptoUtility crypto;
  std::uint64_t length = 0;
  crypto.Base64Encode(der.data(), der.size(), nullptr, &length);
  if (length == 0) return {};
  // The extra byte is not counted in `length`, and the resize below drops it.
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  if (crypto.Base64Encode(der.data(), der.size(), text.data(), &length) != kOk) return {};
  text.resize(static_cast<std::size_t>(length));
  return text;
}

std::string ToPrintedNameForm(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size();) {
    char32_t c = 0;
    const std::size_t n = DecodeUtf8(utf8, at, c);
    if (n == 0) {
      // Only one byte is skipped, so a valid sequence right after a stray byte is still
      // recognised.
      out.push_back(utf8[at++]);
      continue;
    }
    at += n;
    char escape[16];
    if (c > 0xFFFF) {
      std::snprintf(escape, sizeof escape, "\\W%08X", static_cast<unsigned>(c));
      out += escape;
    } else if (c > 0xFF) {
      std::snprintf(escape, sizeof escape, "\\U%04X", static_cast<unsigned>(c));
      out += escape;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string PrintedNameToUtf8(std::string_view printed) {
  std::string out;
  out.reserve(printed.size());
  for (const char c : printed) AppendLatin1(out, static_cast<unsigned char>(c));
  return out;
}

std::string NameValueToUtf8(std::string_view raw) {
  // The text is judged as a whole: one invalid byte makes every byte from 0x80 convert singly,
  // even those in valid sequences.
  if (IsValidUtf8(raw)) return std::string(raw);
  return PrintedNameToUtf8(raw);
}

std::string SubjectSearchText(std::string_view utf8) { return PrintedNameToUtf8(ToPrintedNameForm(utf8)); }

std::string UtcNowDigits() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  // Fixed-width fields, largest unit first, make byte order the same as time order.
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc);
  return text;
}

std::string FailureText(const char* method, std::string_view text) {
  std::string out = "[";
  out += method;
  out += "] ";
  out += text;
  return out;
}

std::size_t CharacterCount(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    // C3 A9 counts as one character because A9 has the continuation pattern 10xxxxxx. The text is
    // not validated here.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace kx
