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

CertificateValidity ValidityAt(const CertificateRow& certificate, std::string_view now) {
  auto digits = [](std::string_view date) {
    return date.size() == 15 && date[14] == 'Z' ? date.substr(0, 14) : std::string_view();
  };
  const std::string_view notAfter = digits(certificate.end_date);
  const std::string_view notBefore = digits(certificate.start_date);
  if (certificate.isExpired || (!notAfter.empty() && now > notAfter)) return CertificateValidity::Expired;
  if (!notBefore.empty() && now < notBefore) return CertificateValidity::NotYetValid;
  return CertificateValidity::Valid;
}

std::string UtcDigitsNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  char out[16];
  if (gmtime_r(&now, &utc) == nullptr || std::strftime(out, sizeof out, "%Y%m%d%H%M%S", &utc) == 0) return {};
  return out;
}

namespace {

// The value of `count` upper-case hex digits at `at`, or -1.
long HexValue(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return -1;
  long value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      value = value * 16 + (c - '0');
    } else if (c >= 'A' && c <= 'F') {
      value = value * 16 + (c - 'A' + 10);
    } else {
      return -1;
    }
  }
  return value;
}

void AppendUtf8(std::string& out, unsigned long code) {
  if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  }
  out += static_cast<char>(0x80 | (code & 0x3F));
}

}  // namespace

std::string ReadableNameText(std::string_view printed) {
  std::string out;
  out.reserve(printed.size());
  for (std::size_t i = 0; i < printed.size(); ++i) {
    if (printed[i] == '\\' && i + 1 < printed.size() && (printed[i + 1] == 'U' || printed[i + 1] == 'W')) {
      const bool wide = printed[i + 1] == 'W';
      const long code = HexValue(printed, i + 2, wide ? 8 : 4);
      // Only what the printer writes: \U above U+00FF, \W above U+FFFF, no surrogates.
      const bool printedForm =
          wide ? code > 0xFFFF && code <= 0x10FFFF : code > 0xFF && (code < 0xD800 || code > 0xDFFF);
      if (printedForm) {
        AppendUtf8(out, static_cast<unsigned long>(code));
        i += wide ? 9 : 5;
        continue;
      }
    }
    out += printed[i];
  }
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
    const std::string status = validityText(row);
    const std::string name = kx::ReadableNameText(cert.CommonName);
    if (status.empty()) return name;
    return kx::FormatLocalized("(%@) %@", {status, name});
  }
  if (column == "SerialNO") return cert.serialnumber;
  if (column == "NotBefore") return kx::FormatCertificateDate(cert.start_date);
  if (column == "NotAfter") return kx::FormatCertificateDate(cert.end_date);
  if (column == "Issuer") return kx::ReadableNameText(cert.issuername);
  return {};
}

kx::CertificateValidity SelectCertificationController::validity(std::size_t row) const {
  if (row >= mCertObjList.size()) return kx::CertificateValidity::Valid;
  return kx::ValidityAt(mCertObjList[row], mValidityTime.empty() ? kx::UtcDigitsNow() : mValidityTime);
}

std::string SelectCertificationController::validityText(std::size_t row) const {
  switch (validity(row)) {
    case kx::CertificateValidity::Expired:
      return kx::LocalizedString("IDS_CERT_EXPIRED");
    case kx::CertificateValidity::NotYetValid:
      return kx::LocalizedString("IDS_CERT_NOT_YET_VALID");
    case kx::CertificateValidity::Valid:
      break;
  }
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
