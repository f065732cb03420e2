#include "ui/CertificateDialog.h"

#include <cstdio>
#include <ctime>

#include "ui/Localization.h"

namespace kx {

std::string FormatCertificateDate(std::string_view text) {
  if (text.size() != 15 || text[14] != 'Z') return {};
  int fields[6] = {};
  const int widths[6] = {4, 2, 2, 2, 2, 2};
  std::size_t at = 0;
  for (int f = 0; f < 6; ++f) {
    for (int i = 0; i < widths[f]; ++i, ++at) {
      const char c = text[at];
      if (c < '0' || c > '9') return {};
      fields[f] = fields[f] * 10 + (c - '0');
    }
  }
  std::tm utc{};
  utc.tm_year = fields[0] - 1900;
  utc.tm_mon = fields[1] - 1;
  utc.tm_mday = fields[2];
  utc.tm_hour = fields[3];
  utc.tm_min = fields[4];
  utc.tm_sec = fields[5];
  const std::tm given = utc;
  const std::time_t instant = timegm(&utc);
  // timegm normalises out-of-range fields (month 13, 31 February): such texts do not parse.
  if (instant == static_cast<std::time_t>(-1) || utc.tm_year != given.tm_year || utc.tm_mon != given.tm_mon ||
      utc.tm_mday != given.tm_mday || utc.tm_hour != given.tm_hour || utc.tm_min != given.tm_min || fields[1] < 1 ||
      fields[5] > 60) {
    return {};
  }
  std::tm local{};
  if (localtime_r(&instant, &local) == nullptr) return {};
  char out[32];
  if (std::strftime(out, sizeof out, "%Y-%m-%d %H:%M", &local) == 0) return {};
  return out;
}

}  // namespace kx

void SelectCertificationController::windowDidLoad() {
  TokenWindowController::windowDidLoad();
  mSelectedIndex = -1;
}

std::string SelectCertificationController::objectValue(std::string_view column, std::size_t row) const {
  if (row >= mCertObjList.size()) return {};
  const kx::CertificateRow& cert = mCertObjList[row];
  if (column == "IssueTo") {
    if (!cert.isExpired) return cert.CommonName;
    return kx::FormatLocalized("(%@) %@", {kx::LocalizedString("IDS_CERT_EXPIRED"), cert.CommonName});
  }
  if (column == "SerialNO") return cert.serialnumber;
  if (column == "NotBefore") return kx::FormatCertificateDate(cert.start_date);
  if (column == "NotAfter") return kx::FormatCertificateDate(cert.end_date);
  if (column == "Issuer") return cert.issuername;
  return {};
}

void SelectCertificationController::btnOK(const std::vector<int>& selectedRows) {
  if (selectedRows.size() == 1 && selectedRows.front() >= 0 &&
      static_cast<std::size_t>(selectedRows.front()) < mCertObjList.size()) {
    mSelectedIndex = selectedRows.front();
    setWindowEvent(WindowEventOK);
    close();
    return;
  }
  showNotice(kx::NoticeStyle::AppModalInformational, "IDS_SELECT_CERT_PROMPT");
}
