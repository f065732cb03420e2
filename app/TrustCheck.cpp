#include "app/TrustCheck.h"

#include <cert.h>
#include <certdb.h>
#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>

#include <memory>

#include "service/Free.h"

namespace kx {
namespace {

using NssContextPtr = std::unique_ptr<NSSInitContext, Free<NSS_ShutdownContext>>;
using CertPtr = std::unique_ptr<CERTCertificate, Free<CERT_DestroyCertificate>>;

char* NoPassword(PK11SlotInfo* /*slot*/, PRBool /*retry*/, void* /*arg*/) { return nullptr; }

std::string NssErrorText() {
  const PRErrorCode code = PORT_GetError();
  const char* name = PR_ErrorToName(code);
  return std::string(name != nullptr ? name : "unknown error") + " (" + std::to_string(code) + ")";
}

// One field of a trust string as certutil writes it ("C", "CT", "p", ...).
std::string TrustFlagsText(unsigned int flags) {
  std::string text;
  if ((flags & CERTDB_TERMINAL_RECORD) != 0 && (flags & CERTDB_TRUSTED) == 0) text += 'p';
  if ((flags & CERTDB_TRUSTED) != 0) text += 'P';
  if ((flags & CERTDB_VALID_CA) != 0 && (flags & (CERTDB_TRUSTED_CA | CERTDB_TRUSTED_CLIENT_CA)) == 0) text += 'c';
  if ((flags & CERTDB_TRUSTED_CA) != 0) text += 'C';
  if ((flags & CERTDB_TRUSTED_CLIENT_CA) != 0) text += 'T';
  if ((flags & CERTDB_USER) != 0) text += 'u';
  return text;
}

}  // namespace

RootTrustResult CheckRootTrust(const std::filesystem::path& databaseDir, std::span<const unsigned char> rootDer) {
  std::error_code ec;
  if (!std::filesystem::exists(databaseDir / "cert9.db", ec)) {
    return {RootTrust::NoDatabase, "no database (" + (databaseDir / "cert9.db").string() + " missing)"};
  }
  PK11_SetPasswordFunc(&NoPassword);
  const std::string config = "sql:" + databaseDir.string();
  NssContextPtr context(NSS_InitContext(config.c_str(), "", "", SECMOD_DB, nullptr,
                                        NSS_INIT_READONLY | NSS_INIT_NOROOTINIT | NSS_INIT_NOMODDB |
                                            NSS_INIT_OPTIMIZESPACE));
  if (!context) return {RootTrust::Unreadable, "cannot open the database: " + NssErrorText()};
  SECItem item{};
  item.type = siBuffer;
  item.data = const_cast<unsigned char*>(rootDer.data());  // NSS reads it only
  item.len = static_cast<unsigned int>(rootDer.size());
  CertPtr cert(CERT_FindCertByDERCert(CERT_GetDefaultCertDB(), &item));
  if (!cert || !cert->isperm) return {RootTrust::Absent, "the root is not in the database"};
  CERTCertTrust trust{};
  if (CERT_GetCertTrust(cert.get(), &trust) != SECSuccess) {
    return {RootTrust::NotTrusted, "the root is in the database without trust settings"};
  }
  const std::string flags = TrustFlagsText(trust.sslFlags) + "," + TrustFlagsText(trust.emailFlags) + "," +
                            TrustFlagsText(trust.objectSigningFlags);
  if ((trust.sslFlags & CERTDB_TRUSTED_CA) == 0) {
    return {RootTrust::NotTrusted, "the root is in the database but not trusted for servers (trust \"" + flags + "\")"};
  }
  return {RootTrust::Trusted, "trusted (\"" + flags + "\")"};
}

}  // namespace kx
