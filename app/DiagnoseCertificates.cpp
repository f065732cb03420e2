#include "app/DiagnoseCertificates.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/BoundedFile.h"
#include "base/Free.h"
#include "crypto/OpenSslPtr.h"
#include "crypto/PemFiles.h"
#include "service/LocalCertificates.h"

namespace kx::diagnose {
namespace {

using json = nlohmann::json;
using NameConstraintsPtr = std::unique_ptr<NAME_CONSTRAINTS, Free<NAME_CONSTRAINTS_free>>;

std::string TimeText(const ASN1_TIME* time) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm);
  return text;
}

// Days from now to `time`, a started day counted whole (negative once past).
int DaysLeft(const ASN1_TIME* time) {
  int days = 0;
  int seconds = 0;
  if (ASN1_TIME_diff(&days, &seconds, nullptr, time) != 1) return -1;
  return seconds > 0 ? days + 1 : days;
}

std::string GeneralNameText(const GENERAL_NAME* name) {
  if (name->type == GEN_DNS) {
    const auto* s = name->d.dNSName;
    return "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  if (name->type == GEN_IPADD) {
    const auto* s = name->d.iPAddress;
    const unsigned char* bytes = ASN1_STRING_get0_data(s);
    const int length = ASN1_STRING_length(s);
    char text[INET6_ADDRSTRLEN] = "?";
    if (length == 8) inet_ntop(AF_INET, bytes, text, sizeof text);    // address + mask
    if (length == 32) inet_ntop(AF_INET6, bytes, text, sizeof text);  // address + mask
    return std::string("IP:") + text;
  }
  return "other";
}

}  // namespace

CertificateState CheckCertificates(const AppOptions& options, const DeploymentSettings& settings,
                                   std::vector<Check>& checks) {
  CertificateState state;
  const CertificatePaths files = CertificatePathsIn(options.resources);
  const std::vector<std::string> missing = MissingCertificateFiles(files);
  json fileList = json::array();
  for (const auto* path : {&files.rootDer, &files.rootCer, &files.serverCer, &files.serverKey}) {
    fileList.push_back(path->string());
  }
  if (!missing.empty()) {
    std::string names;
    for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
    checks.push_back({"certificate files",
                      Status::Fail,
                      "missing in " + options.resources.string() + ": " + names,
                      {{"folder", options.resources.string()}, {"files", fileList}, {"missing", missing}}});
    state.renewable = true;
    std::error_code ec;
    if (std::filesystem::exists(files.rootDer, ec)) state.rootDer = ReadWholeFileBytes(files.rootDer);
    return state;
  }
  state.complete = true;
  checks.push_back({"certificate files",
                    Status::Ok,
                    "all four in " + options.resources.string(),
                    {{"folder", options.resources.string()}, {"files", fileList}}});

  // Root: DER and PEM copies agree, validity, name constraints.
  state.rootDer = ReadWholeFileBytes(files.rootDer);
  const unsigned char* cursor = state.rootDer.data();
  X509Ptr root(d2i_X509(nullptr, &cursor, static_cast<long>(state.rootDer.size())));
  X509Ptr rootPem = ReadPemCertificate(files.rootCer);
  Check rootCheck{"root certificate", Status::Ok, {}, {}};
  if (!root || !rootPem) {
    rootCheck.status = Status::Fail;
    rootCheck.detail = std::string(!root ? "KestoRootCA.der" : "KestoRootCA.cer") + " cannot be read";
    state.renewable = true;
  } else {
    const int days = DaysLeft(X509_get0_notAfter(root.get()));
    rootCheck.facts = {{"not_before", TimeText(X509_get0_notBefore(root.get()))},
                       {"not_after", TimeText(X509_get0_notAfter(root.get()))},
                       {"days_left", days}};
    int critical = -1;
    NameConstraintsPtr constraints(
        static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(root.get(), NID_name_constraints, &critical, nullptr)));
    json permitted = json::array();
    if (constraints && constraints->permittedSubtrees != nullptr) {
      for (int i = 0; i < sk_GENERAL_SUBTREE_num(constraints->permittedSubtrees); ++i) {
        permitted.push_back(GeneralNameText(sk_GENERAL_SUBTREE_value(constraints->permittedSubtrees, i)->base));
      }
    }
    rootCheck.facts["name_constraints"] = permitted;
    rootCheck.facts["name_constraints_critical"] = critical == 1;
    rootCheck.detail =
        "valid until " + rootCheck.facts["not_after"].get<std::string>() + " (" + std::to_string(days) + " days left)";
    if (X509_cmp(root.get(), rootPem.get()) != 0) {
      rootCheck.status = Status::Fail;
      rootCheck.detail += "; KestoRootCA.der and KestoRootCA.cer are different certificates";
      state.renewable = true;
    }
    if (days < 0 || X509_cmp_current_time(X509_get0_notBefore(root.get())) > 0) {
      rootCheck.status = Status::Fail;
      rootCheck.detail += "; not valid now";
      state.renewable = true;
    }
    if (permitted.empty()) {
      rootCheck.status = Status::Fail;
      rootCheck.detail += "; carries no name constraints (it could vouch for any site)";
    } else {
      std::string names;
      for (const auto& name : permitted) names += (names.empty() ? "" : ", ") + name.get<std::string>();
      rootCheck.detail += "; name constraints " + names + (critical == 1 ? " (critical)" : " (not critical)");
    }
  }
  checks.push_back(std::move(rootCheck));

  // Server certificate: issued by the root, validity, renewal limit.
  Check serverCheck{"server certificate", Status::Ok, {}, {}};
  X509Ptr server = ReadPemCertificate(files.serverCer);
  if (!server) {
    serverCheck.status = Status::Fail;
    serverCheck.detail = "KestoXHRServer.cer cannot be read";
    state.renewable = true;
  } else {
    const int days = DaysLeft(X509_get0_notAfter(server.get()));
    serverCheck.facts = {{"not_before", TimeText(X509_get0_notBefore(server.get()))},
                         {"not_after", TimeText(X509_get0_notAfter(server.get()))},
                         {"days_left", days},
                         {"renewal_limit_days", kCertificateRenewalDays}};
    serverCheck.detail = "valid until " + serverCheck.facts["not_after"].get<std::string>() + " (" +
                         std::to_string(days) + " days left)";
    if (days < 0) {
      serverCheck.status = Status::Fail;
      serverCheck.detail += "; it has ended";
      state.renewable = true;
    } else if (EndsWithinRenewalLimit(server.get())) {
      serverCheck.status = Status::Fail;
      serverCheck.detail += "; ends within the " + std::to_string(kCertificateRenewalDays) + "-day renewal limit";
      state.renewable = true;
    }
    if (root && X509_verify(server.get(), X509_get0_pubkey(root.get())) != 1) {
      serverCheck.status = Status::Fail;
      serverCheck.detail += "; not issued by KestoRootCA";
      state.renewable = true;
    }
    ERR_clear_error();
  }
  checks.push_back(std::move(serverCheck));

  // Server key: opens with the pass phrase of the settings, matches the certificate.
  Check keyCheck{"server key", Status::Ok, "opens with the key pass phrase and matches the server certificate", {}};
  const ServerKeyVerdict verdict = CheckServerKey(files, settings.keyPassphrase).verdict;
  bool keyOpens = verdict != ServerKeyVerdict::kKeyUnreadable && verdict != ServerKeyVerdict::kKeyNotDecrypted;
  if (verdict == ServerKeyVerdict::kCertificateUnreadable || verdict == ServerKeyVerdict::kCertificateNotPem) {
    // The certificate has its own line above; the key is still tried on its own.
    keyOpens = ReadPemPrivateKey(files.serverKey, settings.keyPassphrase) != nullptr;
    ERR_clear_error();
  }
  if (!keyOpens) {
    keyCheck.status = Status::Fail;
    keyCheck.detail = "KestoXHRServer.key does not open with the key pass phrase of the settings";
    state.renewable = true;
  } else if (verdict == ServerKeyVerdict::kKeyNotOfCertificate) {
    keyCheck.status = Status::Fail;
    keyCheck.detail = "KestoXHRServer.key does not belong to KestoXHRServer.cer";
    state.renewable = true;
  }
  checks.push_back(std::move(keyCheck));
  return state;
}

}  // namespace kx::diagnose
