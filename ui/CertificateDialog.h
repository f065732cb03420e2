#pragma once
// The certificate selection dialog: one row per certificate, five columns, confirm and cancel.
// It shows what the caller gives it and reports the chosen row; it does not read the token.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ui/TokenWindowController.h"

namespace kx {

// What a row shows of a certificate (the fields of TokenObject the dialog reads).
struct CertificateRow {
  std::string CommonName;
  std::string issuername;
  std::string serialnumber;
  std::string start_date;  // GeneralizedTime, "yyyyMMddHHmmssZ" (UTC)
  std::string end_date;
  bool isExpired = false;
};

// Column identifiers and the keys of their header titles.
struct CertificateColumn {
  std::string_view identifier;
  std::string_view titleKey;
};
inline constexpr CertificateColumn kCertificateColumns[] = {
    {"IssueTo", "IDS_ISSUE_TO"},   {"SerialNO", "IDS_SERIAL_NO"}, {"NotBefore", "IDS_NOT_BEFORE"},
    {"NotAfter", "IDS_NOT_AFTER"}, {"Issuer", "IDS_ISSUER"},
};

// A GeneralizedTime text "yyyyMMddHHmmssZ" shown as "yyyy-MM-dd HH:mm" in the local time zone;
// empty when the text does not parse.
std::string FormatCertificateDate(std::string_view generalizedTime);

// Whether a certificate is valid at a moment, by its dates ("yyyyMMddHHmmssZ", compared with the
// moment's "yyyyMMddHHmmss" in UTC) and its isExpired mark. A date that does not parse limits nothing.
enum class CertificateValidity { Valid, Expired, NotYetValid };
CertificateValidity ValidityAt(const CertificateRow& certificate, std::string_view utcDigits);

// The current time in UTC as "yyyyMMddHHmmss".
std::string UtcDigitsNow();

// A name as OpenSSL prints it (X509_NAME_print_ex without string flags: characters above U+00FF
// as "\U" and four upper-case hex digits, above U+FFFF as "\W" and eight) with those escapes as
// the UTF-8 characters they stand for, for people to read. Other text is kept as it is.
std::string ReadableNameText(std::string_view printed);

}  // namespace kx

class SelectCertificationController : public TokenWindowController {
 public:
  SelectCertificationController() : TokenWindowController("SelectCertificationWindow") {}

  // Input before showing: the certificates, one per row in list order.
  void setData(std::vector<kx::CertificateRow> certificates) { mCertObjList = std::move(certificates); }
  const std::vector<kx::CertificateRow>& data() const { return mCertObjList; }

  // Base behaviour; mSelectedIndex = -1.
  void windowDidLoad() override;

  // The moment validity is judged at ("yyyyMMddHHmmss", UTC); empty (the default): when asked.
  void setValidityTime(std::string utcDigits) { mValidityTime = std::move(utcDigits); }

  // Table data source. Names are shown as readable text (ReadableNameText); an expired or not yet
  // valid certificate's name starts with "(Expired)" / "(Not yet valid)" in the current language.
  std::size_t numberOfRowsInTableView() const { return mCertObjList.size(); }
  std::string objectValue(std::string_view columnIdentifier, std::size_t row) const;
  kx::CertificateValidity validity(std::size_t row) const;
  // "Expired", "Not yet valid" in the current language, or empty for a valid certificate.
  std::string validityText(std::size_t row) const;

  // Confirm: exactly one selected row is chosen (outcome 3, window closed); otherwise the prompt.
  void btnOK(const std::vector<int>& selectedRows);

  // The window level to take when the window stops being main: 3 (floating) or 0 (normal).
  static int windowLevelAfterResignMain(bool defaultAlwaysOnTop) { return defaultAlwaysOnTop ? 3 : 0; }

  // The chosen row after a confirmation, -1 before.
  std::int32_t mSelectedIndex = -1;
  // The chosen certificate; valid only after a confirmation.
  const kx::CertificateRow& getSelectedCert() const {
    return mCertObjList.at(static_cast<std::size_t>(mSelectedIndex));
  }

 private:
  std::vector<kx::CertificateRow> mCertObjList;
  std::string mValidityTime;
};
