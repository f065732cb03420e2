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

}  // namespace kx

class SelectCertificationController : public TokenWindowController {
 public:
  SelectCertificationController() : TokenWindowController("SelectCertificationWindow") {}

  // Input before showing: the certificates, one per row in list order.
  void setData(std::vector<kx::CertificateRow> certificates) { mCertObjList = std::move(certificates); }
  const std::vector<kx::CertificateRow>& data() const { return mCertObjList; }

  // Base behaviour; mSelectedIndex = -1.
  void windowDidLoad() override;

  // Table data source.
  std::size_t numberOfRowsInTableView() const { return mCertObjList.size(); }
  std::string objectValue(std::string_view columnIdentifier, std::size_t row) const;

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
};
