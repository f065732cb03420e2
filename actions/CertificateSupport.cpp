/*
 * Reads certificate objects from a PKCS#11 token, puts their names into comparable text and finds
 * the private key that belongs to a certificate. A CertificateScan lists its handles when
 * constructed, and its iterator then reads, decodes and filters one object at a time. A failed
 * search therefore shows in `searched`, and a failed object in that item's `read`. A scan by
 * serial number starts from the handles the module finds itself and lists the whole class only
 * while no match has been handed out. Key lookups set `key` to 0 first and answer kObjectNotFound
 * when the token worked but nothing fitted.
 */
#include "actions/CertificateSupport.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/Text.h"
#include "crypto/CertificateUtility.h"
#include "crypto/OrbCryptoUtility.h"
#include "ui/DialogHosts.h"

namespace kx {
namespace {

// Writes one Latin-1 byte as UTF-8. Values from 0x80 up take two bytes: 0xE9 becomes 0xC3 (0xC0 |
// 3) and 0xA9 (0x80 | 0x29).
void AppendLatin1(std::string& out, unsigned char c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

// Fetches all attributes in one call. `der` is replaced only on success, while `*id` is reset
// before the token is asked. Afterwards nullopt means the ID could not be had, and an empty vector
// means it is present with no bytes. The label is not handed back, but with `withLabel` an object
// whose label cannot be read fails as a whole.
CK_RV ReadCertificateValue(OrbPKCS11Utility& token, CK_OBJECT_HANDLE handle, bool withLabel,
                           std::vector<unsigned char>& der, std::optional<std::vector<unsigned char>>* id) {
  constexpr CK_ULONG kIdCapacity = 256;
  std::vector<unsigned char> value(kCertificateValueCapacity, 0);
  std::vector<unsigned char> label(kCertificateLabelCapacity, 0);
  std::vector<unsigned char> idValue(id != nullptr ? kIdCapacity : 0, 0);
  CK_ATTRIBUTE tmpl[3] = {{CKA_VALUE, value.data(), kCertificateValueCapacity}};
  CK_ULONG count = 1;
  if (withLabel) tmpl[count++] = {CKA_LABEL, label.data(), kCertificateLabelCapacity};
  // Index of the CKA_ID entry, 1 or 2 depending on the label. The entries before it are the ones
  // that must succeed.
  const CK_ULONG idAt = count;
  if (id != nullptr) {
    *id = std::nullopt;
    tmpl[count++] = {CKA_ID, idValue.data(), kIdCapacity};
  }
  CK_RV rv = token.get_attributes_by_handle(handle, tmpl, count);
  // The module fills every attribute it can and marks the one it cannot: a missing or too long
  // CKA_ID leaves the value whole.
  const bool idUnavailable = id != nullptr && tmpl[idAt].ulValueLen > kIdCapacity;
  const bool othersRead = std::all_of(tmpl, tmpl + idAt, [](const CK_ATTRIBUTE& attribute) {
    return attribute.ulValueLen != CK_UNAVAILABLE_INFORMATION;
  });
  // CK_UNAVAILABLE_INFORMATION is the largest CK_ULONG, so the test against kIdCapacity covers
  // both a refused and an overlong ID. Only the codes that speak of single attributes are
  // forgiven; a lost session or removed token still fails the read.
  if (idUnavailable && othersRead &&
      (rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_BUFFER_TOO_SMALL))
    rv = CKR_OK;
  if (rv != CKR_OK) return rv;
  // A module must not report more than the room it was given; never trust it to.
  if (tmpl[0].ulValueLen > kCertificateValueCapacity) return CKR_BUFFER_TOO_SMALL;
  value.resize(static_cast<std::size_t>(tmpl[0].ulValueLen));
  der = std::move(value);
  if (id != nullptr && !idUnavailable) {
    idValue.resize(static_cast<std::size_t>(tmpl[idAt].ulValueLen));
    *id = std::move(idValue);
  }
  return CKR_OK;
}

// Answers null for empty or undecodable bytes. d2i_X509 advances the pointer it is given, hence
// the separate `p`.
X509Ptr DecodeCertificate(const std::vector<unsigned char>& der) {
  if (der.empty()) return nullptr;
  const unsigned char* p = der.data();
  X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  return certificate;
}

// Encodes in two passes: the first, without a buffer, asks for the length, and the second fills
// the text. The extra byte of room is cut off again by the last resize. Empty input and a failed
// encoding both give an empty string.
std::string Base64Line(const std::vector<unsigned char>& bytes) {
  const OrbCryptoUtility crypto;
  std::uint64_t length = 0;
  crypto.Base64Encode(bytes.data(), bytes.size(), nullptr, &length);
  if (length == 0) return {};
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  if (crypto.Base64Encode(bytes.data(), bytes.size(), text.data(), &length) != kOk) return {};
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// Characters up to U+00FF become one raw byte, those up to U+FFFF become \U with four digits, and
// higher ones \W with eight. So U+4E2D gives \U4E2D and U+1F600 gives \W0001F600. The result is
// generally not UTF-8, because U+00E9 comes out as the single byte 0xE9.
std::string ToPrintedNameForm(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size();) {
    char32_t c = 0;
    const std::size_t n = DecodeUtf8(utf8, at, c);
    if (n == 0) {
      // A byte that does not decode is copied unchanged, and the step of one keeps the loop
      // moving.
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

// Takes each byte as one Latin-1 character. The \U and \W escapes are plain ASCII and pass through
// unchanged.
std::string PrintedNameToUtf8(std::string_view printed) {
  std::string out;
  out.reserve(printed.size());
  for (const char c : printed) AppendLatin1(out, static_cast<unsigned char>(c));
  return out;
}

// UTF-8 validity decides, since the raw bytes carry no encoding: the lone byte 0xE9 is invalid
// UTF-8 and is converted as Latin-1.
std::string NameValueToUtf8(std::string_view raw) {
  if (IsValidUtf8(raw)) return std::string(raw);
  return PrintedNameToUtf8(raw);
}

// Going there and back leaves characters up to U+00FF as themselves and turns the rest into
// escapes: U+00E9 followed by U+4E2D becomes U+00E9 followed by the text \U4E2D.
std::string SubjectSearchText(std::string_view utf8) { return PrintedNameToUtf8(ToPrintedNameForm(utf8)); }

// Year first and every field zero-padded, so comparing two such texts as strings orders them by
// time. RunFilter relies on this when it compares the result with a record's endDate.
std::string UtcNowDigits() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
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

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). U+00E9 followed by U+4E2D is
// five bytes but counts as 2, so length limits treat scripts alike.
std::size_t CharacterCount(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

namespace {

// The UTF-8 text of a name entry's value; empty when it cannot be converted.
std::string EntryText(X509_NAME_ENTRY* entry) {
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
  if (length < 0 || utf8 == nullptr) return {};
  // Copied by length, so a zero byte inside the value is kept. The buffer belongs to OpenSSL's
  // allocator and must be released with OPENSSL_free.
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

// The value counts only when `rv` is CKR_OK. A failed read can return 0, which is also the value
// of CKO_DATA and CKK_RSA, so callers must test both.
CK_ULONG ReadUlongAttribute(OrbPKCS11Utility& token, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, CK_RV& rv) {
  CK_ULONG value = 0;
  CK_ATTRIBUTE attribute{type, &value, sizeof value};
  rv = token.get_attributes_by_handle(handle, &attribute, 1);
  if (rv == CKR_OK && attribute.ulValueLen != sizeof value) rv = CKR_ATTRIBUTE_VALUE_INVALID;
  return value;
}

// The DER INTEGER of a serial number's hexadecimal text (either letter case, leading zeros
// ignored); empty for a text that is not hexadecimal.
std::vector<unsigned char> SerialNumberDer(std::string_view hex) {
  // At most 256 digits, a number of 128 bytes. The digit test also keeps out a minus sign, which
  // BN_hex2bn would accept.
  if (hex.empty() || hex.size() > 256 ||
      !std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
    return {};
  BIGNUM* number = nullptr;
  const std::string text(hex);
  if (BN_hex2bn(&number, text.c_str()) == 0) return {};
  BignumPtr owned(number);
  std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> integer(BN_to_ASN1_INTEGER(number, nullptr),
                                                                      ASN1_INTEGER_free);
  if (!integer) return {};
  // The first call only measures; the second writes and advances `cursor`. "ff" and "00FF" both
  // give 02 02 00 FF, the 00 keeping the number positive.
  const int length = i2d_ASN1_INTEGER(integer.get(), nullptr);
  if (length <= 0) return {};
  std::vector<unsigned char> der(static_cast<std::size_t>(length));
  unsigned char* cursor = der.data();
  i2d_ASN1_INTEGER(integer.get(), &cursor);
  return der;
}

}  // namespace

CertificateScan::CertificateScan(OrbPKCS11Utility& token, CK_ULONG capacity, bool withLabel, std::string_view serialHex)
    : mToken(token), mWithLabel(withLabel), mCapacity(capacity), mSerialHex(serialHex) {
  // A serial text that gives no DER skips the narrow search and goes straight to listing the
  // class.
  if (const std::vector<unsigned char> der = SerialNumberDer(serialHex); !der.empty()) {
    const CK_RV rv = token.find_certificates_by_serial_number(der, capacity, mHandles);
    if (rv == CKR_OK && !mHandles.empty()) {
      // Leaves the full listing open to Widen, in case none of these handles decodes to the wanted
      // serial number.
      mWidened = false;
      return;
    }
    mHandles.clear();
    // A module that cannot search by that attribute is searched by class alone; any other failure
    // is the search's.
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_ATTRIBUTE_VALUE_INVALID &&
        rv != CKR_TEMPLATE_INCONSISTENT) {
      searched = rv;
      return;
    }
  }
  searched = ListAll(mHandles);
}

// `count` enters as the room in the list and returns as the number found. A failed search leaves
// `handles` empty.
CK_RV CertificateScan::ListAll(std::vector<CK_OBJECT_HANDLE>& handles) {
  handles.assign(mCapacity, 0);
  CK_ULONG count = mCapacity;
  const CK_RV rv = mToken.find_all_object_by_class(CKO_CERTIFICATE, handles.data(), &count);
  handles.resize(rv == CKR_OK && count <= mCapacity ? count : 0);
  return rv;
}

// Adds the rest of the class behind the handles already tried, at most once per scan, and answers
// whether anything new came. Appending matters: with 2 handles tried and 5 in the class, the
// iterator's position 2 now names the first new one.
bool CertificateScan::Widen() {
  // Once a match has been handed out, the narrow search has proved itself and the token is spared
  // the full listing.
  if (mWidened || mYielded) return false;
  mWidened = true;
  std::vector<CK_OBJECT_HANDLE> all;
  if (ListAll(all) != CKR_OK) return false;
  const std::size_t before = mHandles.size();
  for (const CK_OBJECT_HANDLE handle : all) {
    if (std::find(mHandles.begin(), mHandles.begin() + static_cast<std::ptrdiff_t>(before), handle) ==
        mHandles.begin() + static_cast<std::ptrdiff_t>(before))
      mHandles.push_back(handle);
  }
  return mHandles.size() > before;
}

// Objects that could not be read or decoded are let through even when a serial number is asked
// for, so the caller sees the failure instead of a silent gap.
bool CertificateScan::Wanted(const Item& item) const {
  if (mSerialHex.empty() || item.read != CKR_OK || item.certificate == nullptr) return true;
  return HasSerialNumber(item.certificate.get(), mSerialHex);
}

// Moves from mAt to the next wanted item and loads it. Running past the last handle first tries
// Widen; if that adds nothing, mAt stays at the end and mItem is left alone.
void CertificateScan::Iterator::Load() {
  for (;; ++mAt) {
    if (mAt >= mOwner.mHandles.size() && !mOwner.Widen()) return;
    mItem = Item{};
    mItem.handle = mOwner.mHandles[mAt];
    mItem.read = ReadCertificateValue(mOwner.mToken, mItem.handle, mOwner.mWithLabel, mItem.der, &mItem.id);
    if (mItem.read == CKR_OK) mItem.certificate = DecodeCertificate(mItem.der);
    if (!mOwner.Wanted(mItem)) continue;
    // Set only for a decoded certificate that passed the serial test. An unreadable object does
    // not count as a match, so the scan may still widen after it.
    if (mItem.certificate != nullptr && !mOwner.mSerialHex.empty()) mOwner.mYielded = true;
    return;
  }
}

namespace {

// The first `capacity` objects of the class.
CK_RV ListOfClass(OrbPKCS11Utility& token, CK_OBJECT_CLASS objectClass, CK_ULONG capacity,
                  std::vector<CK_OBJECT_HANDLE>& handles) {
  handles.assign(capacity, 0);
  CK_ULONG count = capacity;
  const CK_RV searched = token.find_all_object_by_class(objectClass, handles.data(), &count);
  handles.resize(searched == CKR_OK ? std::min(count, capacity) : 0);
  return searched;
}

constexpr const char* kKeyNotFound =
    "[get_private_handle_by_key_modulus] Can't find prikey with indicated modulus in token.";

}  // namespace

// Nullopt covers a failed read and an ID over 256 bytes; an ID of no bytes comes back as an empty
// vector. FindPrivateKeyOf treats both as having no ID.
std::optional<std::vector<unsigned char>> ReadObjectId(OrbPKCS11Utility& token, CK_OBJECT_HANDLE handle) {
  constexpr CK_ULONG kMaxId = 256;
  std::vector<unsigned char> id(kMaxId, 0);
  CK_ATTRIBUTE attribute{CKA_ID, id.data(), kMaxId};
  if (token.get_attributes_by_handle(handle, &attribute, 1) != CKR_OK || attribute.ulValueLen > kMaxId)
    return std::nullopt;
  id.resize(static_cast<std::size_t>(attribute.ulValueLen));
  return id;
}

// Looks at each common-name attribute of the subject, and the match must be whole. `name` may be
// in UTF-8 or in the printed form, so a value of U+4E2D is also found as \U4E2D.
bool HasCommonName(X509* certificate, std::string_view name) {
  if (certificate == nullptr || name.empty()) return false;
  X509_NAME* subject = X509_get_subject_name(certificate);
  for (int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); at >= 0;
       at = X509_NAME_get_index_by_NID(subject, NID_commonName, at)) {
    const std::string value = EntryText(X509_NAME_get_entry(subject, at));
    if (value == name || ToPrintedNameForm(value) == name) return true;
  }
  return false;
}

// Gives the first common name only, whereas HasCommonName may have matched a later one.
std::string CommonNameOf(X509* certificate) {
  if (certificate == nullptr) return {};
  X509_NAME* subject = X509_get_subject_name(certificate);
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  return at >= 0 ? EntryText(X509_NAME_get_entry(subject, at)) : std::string();
}

// Compares as numbers, so "00ff" and "FF" name the same serial. A negative serial number matches
// no text, since a sign is not a hexadecimal digit.
bool HasSerialNumber(X509* certificate, std::string_view hex) {
  if (certificate == nullptr || hex.empty() ||
      !std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
    return false;
  // BN_hex2bn needs a terminated string, which a string_view does not promise.
  const std::string text(hex);
  BIGNUM* parsed = nullptr;
  // The return value is the number of digits consumed, so anything but the full length is a
  // failure.
  if (BN_hex2bn(&parsed, text.c_str()) != static_cast<int>(text.size())) {
    BN_free(parsed);
    return false;
  }
  const kx::BignumPtr wanted(parsed);
  const kx::BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr));
  return serial != nullptr && BN_cmp(serial.get(), wanted.get()) == 0;
}

// Tries the CKA_ID first, then for RSA the modulus. `knownId` spares a read when the scan already
// has the ID. `message` is set only when no key is returned.
CK_RV FindPrivateKeyOf(OrbPKCS11Utility& token, CK_OBJECT_HANDLE certificateObject, X509* certificate,
                       CK_OBJECT_HANDLE& key, std::string& message,
                       const std::optional<std::vector<unsigned char>>& knownId) {
  key = 0;
  const EVP_PKEY* publicKey = certificate != nullptr ? X509_get0_pubkey(certificate) : nullptr;
  const int type = publicKey != nullptr ? EVP_PKEY_get_base_id(publicKey) : EVP_PKEY_NONE;
  // All ones stands for every other case, including a null certificate or one whose public key
  // cannot be decoded.
  const CK_KEY_TYPE keyType = type == EVP_PKEY_RSA ? CKK_RSA : type == EVP_PKEY_EC ? CKK_EC : ~CK_KEY_TYPE{0};

  // By the certificate's CKA_ID: the pair's own key, whatever the token lists first.
  if (const std::vector<unsigned char> id =
          (knownId ? knownId : ReadObjectId(token, certificateObject)).value_or(std::vector<unsigned char>{});
      !id.empty()) {
    // Any failure here falls through to the modulus search. An EC certificate has no such second
    // way and ends as not found.
    if (token.find_private_key_by_id(id, keyType, key) == CKR_OK) return CKR_OK;
  }

  // By the public key: the RSA private key with the certificate's modulus.
  if (type == EVP_PKEY_RSA) {
    CertificateUtility utility;
    std::vector<unsigned char> exponent;
    std::vector<unsigned char> modulus;
    // An emptied modulus matches no key, so a failed extraction ends as not found.
    if (utility.GetX509CertExponentAndModulus(certificate, exponent, modulus) != kOk) modulus.clear();
    const CK_RV searched = FindRsaPrivateKeyByModulus(token, modulus, 256, key);
    if (searched != CKR_OK && searched != kObjectNotFound) {
      message = token.last_error_message();
      return searched;
    }
    if (searched == CKR_OK) return CKR_OK;
  }
  message = kKeyNotFound;
  return kObjectNotFound;
}

// Goes by way of the public key: finds the EC public key with this point, takes its CKA_ID, and
// looks for an EC private key under the same ID. `capacity` bounds how many public keys are
// examined.
CK_RV FindEcPrivateKeyByPoint(OrbPKCS11Utility& token, const std::vector<unsigned char>& point, CK_ULONG capacity,
                              CK_OBJECT_HANDLE& key) {
  key = 0;
  constexpr CK_ULONG kPointCapacity = 256;  // P-521's point in its OCTET STRING is 136 bytes
  constexpr CK_ULONG kIdCapacity = 256;
  std::vector<CK_OBJECT_HANDLE> publicKeys;
  if (const CK_RV searched = ListOfClass(token, CKO_PUBLIC_KEY, capacity, publicKeys); searched != CKR_OK)
    return searched;
  std::vector<unsigned char> keyPoint(kPointCapacity, 0);
  std::vector<unsigned char> id(kIdCapacity, 0);
  for (const CK_OBJECT_HANDLE handle : publicKeys) {
    CK_KEY_TYPE keyType = ~CK_KEY_TYPE{0};
    // Rebuilt for each key, because the module overwrites the lengths with what it found.
    CK_ATTRIBUTE attributes[] = {{CKA_KEY_TYPE, &keyType, sizeof keyType},
                                 {CKA_EC_POINT, keyPoint.data(), kPointCapacity},
                                 {CKA_ID, id.data(), kIdCapacity}};
    if (token.get_attributes_by_handle(handle, attributes, 3) != CKR_OK) continue;
    // A public key without an ID is passed over, as nothing would lead from it to a private key.
    if (attributes[0].ulValueLen != sizeof keyType || keyType != CKK_EC || attributes[2].ulValueLen == 0 ||
        attributes[1].ulValueLen > kPointCapacity || attributes[2].ulValueLen > kIdCapacity)
      continue;
    // The point in its DER OCTET STRING (as PKCS#11 gives it), or bare.
    const std::vector<unsigned char> stored(keyPoint.begin(),
                                            keyPoint.begin() + static_cast<long>(attributes[1].ulValueLen));
    const unsigned char* cursor = stored.data();
    ASN1_OCTET_STRING* wrapped = d2i_ASN1_OCTET_STRING(nullptr, &cursor, static_cast<long>(stored.size()));
    // A 65-byte P-256 point is stored wrapped as 04 41 and then the point, 67 bytes in all. A bare
    // uncompressed point also begins with 04, so the wrapped reading counts only if it uses up
    // every stored byte.
    const bool same =
        stored == point || (!point.empty() && wrapped != nullptr && cursor == stored.data() + stored.size() &&
                            static_cast<std::size_t>(ASN1_STRING_length(wrapped)) == point.size() &&
                            std::memcmp(ASN1_STRING_get0_data(wrapped), point.data(), point.size()) == 0);
    ASN1_OCTET_STRING_free(wrapped);
    if (!same) continue;
    std::vector<CK_OBJECT_HANDLE> holders;
    if (token.find_all_objects_by_id(id.data(), attributes[2].ulValueLen, holders) != CKR_OK) continue;
    // One ID is commonly shared by the certificate and both keys, so class and key type are
    // checked for each holder.
    for (const CK_OBJECT_HANDLE holder : holders) {
      CK_RV rv = CKR_OK;
      if (ReadUlongAttribute(token, holder, CKA_CLASS, rv) != CKO_PRIVATE_KEY || rv != CKR_OK) continue;
      if (ReadUlongAttribute(token, holder, CKA_KEY_TYPE, rv) != CKK_EC || rv != CKR_OK) continue;
      key = holder;
      return CKR_OK;
    }
  }
  return kObjectNotFound;
}

// Compares the bytes as stored, length included, so `modulus` must not carry a leading zero that
// the token leaves out. An empty one matches nothing. At most `capacity` private keys are
// examined.
CK_RV FindRsaPrivateKeyByModulus(OrbPKCS11Utility& token, const std::vector<unsigned char>& modulus, CK_ULONG capacity,
                                 CK_OBJECT_HANDLE& key) {
  key = 0;
  constexpr CK_ULONG kModulusCapacity = 1024;  // RSA 8192
  std::vector<CK_OBJECT_HANDLE> keys;
  if (const CK_RV searched = ListOfClass(token, CKO_PRIVATE_KEY, capacity, keys); searched != CKR_OK) return searched;
  std::vector<unsigned char> keyModulus(kModulusCapacity, 0);
  for (const CK_OBJECT_HANDLE handle : keys) {
    // One read per key: a key of another type has no modulus and fails it, and is passed over.
    CK_KEY_TYPE keyType = ~CK_KEY_TYPE{0};
    CK_ATTRIBUTE attributes[] = {{CKA_KEY_TYPE, &keyType, sizeof keyType},
                                 {CKA_MODULUS, keyModulus.data(), kModulusCapacity}};
    if (token.get_attributes_by_handle(handle, attributes, 2) != CKR_OK) continue;
    if (attributes[0].ulValueLen != sizeof keyType || keyType != CKK_RSA) continue;
    // Same length too: a key whose modulus reads short must not match every certificate.
    const CK_ULONG length = attributes[1].ulValueLen;
    if (!modulus.empty() && length == modulus.size() && std::memcmp(keyModulus.data(), modulus.data(), length) == 0) {
      key = handle;
      return CKR_OK;
    }
  }
  return kObjectNotFound;
}

}  // namespace kx
