/*
 * Builds one line of key=value fields from an action's outcome and sends it to the system log.
 * NoteCertificate fills the certificate facts beforehand; after the handler returns, Actions::Run
 * calls WriteAuditLine, which formats through AuditLine.
 */
#include "actions/AuditTrail.h"

#include <cstdio>

#include "actions/CertificateSupport.h"
#include "base/ErrorCodes.h"
#include "base/ServiceLog.h"
#include "crypto/CertificateUtility.h"

namespace kx {
namespace {

// A value as it stands when it is a plain word, else quoted and escaped.
std::string Value(std::string_view text) {
  // An empty value counts as not plain, so it shows as "" instead of nothing after the '='.
  bool plain = !text.empty();
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Compared unsigned: UTF-8 bytes from 0x80 up stay plain, where a signed char would be
    // negative and pass as a control character.
    if (u <= 0x20 || u == 0x7F || c == '"' || c == '\\' || c == '=') plain = false;
  }
  if (plain) return std::string(text);
  std::string quoted = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (u < 0x20 || u == 0x7F) {
      // A newline becomes \x0A: four characters and the terminator.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
      quoted += escaped;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

}  // namespace

std::string AuditLine(std::string_view action, std::string_view origin, const ActionOutcome& outcome) {
  std::string line = "action=" + Value(action) + " origin=" + Value(origin);
  const AuditFacts& facts = outcome.audit;
  if (!facts.model.empty()) line += " model=" + Value(facts.model);
  if (facts.texts > 0) line += " texts=" + std::to_string(facts.texts);
  if (!facts.certificateSerial.empty()) line += " certificate=" + Value(facts.certificateSerial);
  if (!facts.certificateIssuer.empty()) line += " issuer=" + Value(facts.certificateIssuer);
  // makeCard without user_id answers 400 with its code still 0; "result=0" would read as success.
  if (outcome.status != 200) return line + " status=" + std::to_string(outcome.status);
  return line + " result=" + FormatErrorCode(outcome.code);
}

void NoteCertificate(X509* certificate, AuditFacts& audit) {
  if (certificate == nullptr) return;
  CertificateUtility utility;
  std::string issuer;
  if (utility.GetX509CertSerialNumberString(certificate, audit.certificateSerial) != kOk)
    audit.certificateSerial.clear();
  // A failed read leaves the issuer already in `audit` unchanged.
  if (utility.GetX509CertIssuerString(certificate, issuer) == kOk) audit.certificateIssuer = PrintedNameToUtf8(issuer);
}

void WriteAuditLine(std::string_view action, std::string_view origin, const ActionOutcome& outcome) {
  // Passed as an argument, so a '%' in a value is not read as a format.
  WriteSystemLog(kAuditLogIdentity, LOG_NOTICE, "%s", AuditLine(action, origin, outcome).c_str());
}

}  // namespace kx
