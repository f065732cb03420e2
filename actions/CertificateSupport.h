#pragma once
// Shared pieces of the certificate actions (inventory, selection, signer lookups and queries):
// reading a certificate object from the token, the texts of certificate names as answers and
// search texts, and the current time in the form certificate dates are compared with.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/OpenSslPtr.h"
#include "token/OrbPKCS11Utility.h"

namespace kx {

// Room for a certificate's DER value and for its label when they are read from the token.
inline constexpr CK_ULONG kCertificateValueCapacity = 9068;
inline constexpr CK_ULONG kCertificateLabelCapacity = 512;

// Reads the DER value of a certificate object (with its label too when `withLabel`, which is
// read and dropped, and its CKA_ID into `id` when given) in one call. A value or label longer than
// its room fails with the module's code. `der` receives exactly the value's bytes; `id` is
// nullopt when the module gives no CKA_ID (not an attribute of that object, or longer than 256
// bytes), which fails nothing else.
CK_RV ReadCertificateValue(OrbPKCS11Utility& token, CK_OBJECT_HANDLE handle, bool withLabel,
                           std::vector<unsigned char>& der, std::optional<std::vector<unsigned char>>* id = nullptr);

// Decodes DER as an X.509 certificate; null when it does not decode as a whole.
X509Ptr DecodeCertificate(const std::vector<unsigned char>& der);

// The one scan of the token's certificate objects: every lookup of a certificate on the token
// (the signer of Sign and SignPKCS7, the inventory that GetMatchedCN and GetDiffCertByCN read,
// selectCertificateBy*, installCert's check for a certificate already there) goes through it.
// The objects (at most `capacity`) are listed once; each is read (its value, with its label too
// when `withLabel`) and decoded only as a loop reaches it, so that a loop that stops early asks the
// token nothing more. `searched` is the search's own code: no object is listed when it failed.
// One pass.
//
// With `serialHex` (a serial number as HasSerialNumber reads it) the scan yields only the
// certificates with that number (and objects it cannot read or decode, as without it): first those
// the token lists under that CKA_SERIAL_NUMBER, which a card's module and most tools keep beside
// the value, so that other certificates are not read; when none of them has that number, every
// other certificate object.
class CertificateScan {
 public:
  struct Item {
    CK_OBJECT_HANDLE handle = 0;
    CK_RV read = CKR_OK;                           // the value's read; when not CKR_OK, der is empty
    std::vector<unsigned char> der;                // exactly the value's bytes
    X509Ptr certificate;                           // null when the value does not decode as a whole
    std::optional<std::vector<unsigned char>> id;  // CKA_ID (finds the private key); nullopt: unknown
  };

  CertificateScan(OrbPKCS11Utility& token, CK_ULONG capacity, bool withLabel, std::string_view serialHex = {});

  class Iterator {
   public:
    // `load`: read the object at `at` (the end reads nothing).
    Iterator(CertificateScan& owner, std::size_t at, bool load) : mOwner(owner), mAt(at) {
      if (load) Load();
    }
    const Item& operator*() const { return mItem; }
    Iterator& operator++() {
      ++mAt;
      Load();
      return *this;
    }
    // Only the end is compared with: the list may grow as the scan goes.
    bool operator!=(const Iterator&) const { return mAt < mOwner.mHandles.size(); }

   private:
    void Load();
    CertificateScan& mOwner;
    std::size_t mAt;
    Item mItem;
  };

  Iterator begin() { return {*this, 0, true}; }
  Iterator end() { return {*this, mHandles.size(), false}; }

  CK_RV searched = CKR_OK;

 private:
  // Lists every certificate object not listed yet; false when it added none.
  bool Widen();
  // The first `mCapacity` certificate objects (none when the search failed); the search's code.
  CK_RV ListAll(std::vector<CK_OBJECT_HANDLE>& handles);
  bool Wanted(const Item& item) const;

  OrbPKCS11Utility& mToken;
  bool mWithLabel;
  CK_ULONG mCapacity;
  std::string mSerialHex;
  bool mWidened = true;   // every certificate object is listed
  bool mYielded = false;  // a certificate with the serial number was yielded
  std::vector<CK_OBJECT_HANDLE> mHandles;
};

// One line of Base64 of `bytes` (a certificate's DER, a signature); empty when it cannot be made.
std::string Base64Line(const std::vector<unsigned char>& bytes);

// A request's UTF-8 text in the form name texts are printed in (X509_NAME_print_ex without
// string flags): ASCII as it is, U+0080..U+00FF as one byte each, characters above U+00FF as
// "\U" and four upper-case hex digits, above U+FFFF as "\W" and eight. Bytes that are not part
// of a valid UTF-8 sequence are kept as they are.
std::string ToPrintedNameForm(std::string_view utf8);

// A printed name text as UTF-8 for answers: every byte from 0x80 is the character U+0080..U+00FF
// it stands for (escapes stay as printed).
std::string PrintedNameToUtf8(std::string_view printed);

// The raw bytes of a name value (a common name) as UTF-8: kept when they are valid UTF-8, else
// each byte from 0x80 is taken as the character U+0080..U+00FF.
std::string NameValueToUtf8(std::string_view raw);

// A request's search text in the form of PrintedNameToUtf8 answers (characters above U+00FF as
// escapes, the rest as UTF-8).
std::string SubjectSearchText(std::string_view utf8);

// The CKA_ID of the object `handle` (empty when it has none); nullopt when it cannot be read.
std::optional<std::vector<unsigned char>> ReadObjectId(OrbPKCS11Utility& token, CK_OBJECT_HANDLE handle);

// Whether a common-name attribute of the certificate's subject is `name` whole (UTF-8, or the
// printed form of ToPrintedNameForm), letter case as given: "Demo User" is not "Demo User Backup",
// nor "emo Us", nor "TW" of C=TW.
bool HasCommonName(X509* certificate, std::string_view name);
// The first common-name attribute of the certificate's subject as UTF-8; empty when it has none.
std::string CommonNameOf(X509* certificate);

// Whether the certificate's serial number is the integer that the hexadecimal text names (either
// letter case, leading zeros ignored): "1A2B3C4D" is not 1A2B3C4D00. False for a text that is not
// hexadecimal.
bool HasSerialNumber(X509* certificate, std::string_view hex);

// The private key, on the logged-in token, of the certificate in the object `certificateObject`:
// the private key with the certificate object's CKA_ID and the key type of the certificate's key,
// else (no ID, or no such key) the RSA private key whose modulus is the certificate's. Keys of
// another type, and keys whose attributes cannot be read, are passed over. kObjectNotFound when
// none (the text in `message`), or the code of a search the module failed. `knownId` is the
// certificate object's CKA_ID as the scan read it (read here when nullopt).
CK_RV FindPrivateKeyOf(OrbPKCS11Utility& token, CK_OBJECT_HANDLE certificateObject, X509* certificate,
                       CK_OBJECT_HANDLE& key, std::string& message,
                       const std::optional<std::vector<unsigned char>>& knownId = std::nullopt);

// The RSA private key, on the logged-in token, whose modulus is `modulus` (among the first
// `capacity` private keys). Keys of another type and keys whose attributes cannot be read are
// passed over. kObjectNotFound when none; the code of a search the module failed.
CK_RV FindRsaPrivateKeyByModulus(OrbPKCS11Utility& token, const std::vector<unsigned char>& modulus, CK_ULONG capacity,
                                 CK_OBJECT_HANDLE& key);

// The EC private key, on the logged-in token, of the public point `point` (uncompressed, as
// EcPointOf gives it): the EC public key object with that CKA_EC_POINT (among the first `capacity`
// public keys), then the EC private key with its CKA_ID. kObjectNotFound when none; the code of a
// search the module failed.
CK_RV FindEcPrivateKeyByPoint(OrbPKCS11Utility& token, const std::vector<unsigned char>& point, CK_ULONG capacity,
                              CK_OBJECT_HANDLE& key);

// The current time in UTC as 14 digits "yyyyMMddHHmmss", compared byte-wise with certificate
// dates ("yyyyMMddHHmmssZ").
std::string UtcNowDigits();

// "[method] text": the form of the failure texts of the certificate handlers.
std::string FailureText(const char* method, std::string_view text);

// Number of characters of a UTF-8 text (continuation bytes are not counted).
std::size_t CharacterCount(std::string_view text);

}  // namespace kx
