#include "service/NssTrustStore.h"

#include <cert.h>
#include <certdb.h>
#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>
#include <secerr.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/Free.h"
#include "base/ServiceLog.h"
#include "base/UserHome.h"

namespace kx {
namespace {

using NssContextPtr = std::unique_ptr<NSSInitContext, Free<NSS_ShutdownContext>>;
using SlotPtr = std::unique_ptr<PK11SlotInfo, Free<PK11_FreeSlot>>;
using CertPtr = std::unique_ptr<CERTCertificate, Free<CERT_DestroyCertificate>>;
using NssStringPtr = std::unique_ptr<char, Free<PORT_Free>>;

// NSS keeps its state per process: one operation at a time.
std::mutex gNssMutex;

// A database protected by a master password is not unlocked: nobody is there to answer, and the
// start-up must not wait. NSS then fails the write with SEC_ERROR_TOKEN_NOT_LOGGED_IN.
char* NoPassword(PK11SlotInfo* /*slot*/, PRBool /*retry*/, void* /*arg*/) { return nullptr; }

int LastNssError() {
  const PRErrorCode code = PORT_GetError();
  return code != 0 ? code : SEC_ERROR_LIBRARY_FAILURE;
}

int ReportFailure(const std::filesystem::path& dir, const char* what) {
  const int code = LastNssError();
  const char* name = PR_ErrorToName(code);
  ServiceLog(LOG_ERR, "NSS database %s: %s failed: %s (%d)%s", dir.c_str(), what, name ? name : "unknown error", code,
             code == SEC_ERROR_TOKEN_NOT_LOGGED_IN ? "; the database is protected by a password" : "");
  return code;
}

std::string ErrorText(int code) {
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

SECItem ItemOf(std::span<const unsigned char> der) {
  SECItem item{};
  item.type = siBuffer;
  item.data = const_cast<unsigned char*>(der.data());  // NSS reads it only
  item.len = static_cast<unsigned int>(der.size());
  return item;
}

// The database, open for the time of one operation.
class Database {
 public:
  Database(const std::filesystem::path& dir, NssDatabaseUse use, bool readOnly = false) : mLock(gNssMutex), mDir(dir) {
    std::error_code ec;
    if (use == NssDatabaseUse::kExistingOnly && !std::filesystem::is_regular_file(dir / "cert9.db", ec)) {
      // NSS would make a new database here: the folder is left as it is.
      ServiceLog(LOG_ERR, "NSS database %s: no cert9.db; nothing is made there", dir.c_str());
      mStatus = SEC_ERROR_BAD_DATABASE;
      return;
    }
    if (!std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (!ec) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
      if (ec) {
        ServiceLog(LOG_ERR, "NSS database folder %s cannot be made: %s", dir.c_str(), ec.message().c_str());
        mStatus = SEC_ERROR_BAD_DATABASE;
        return;
      }
    }
    PK11_SetPasswordFunc(&NoPassword);
    const std::string config = "sql:" + dir.string();
    // Neither the built-in roots nor the PKCS#11 modules the user added to the database are loaded:
    // only the certificate and key databases are opened.
    const PRUint32 flags =
        NSS_INIT_NOROOTINIT | NSS_INIT_NOMODDB | NSS_INIT_OPTIMIZESPACE | (readOnly ? NSS_INIT_READONLY : 0);
    mContext.reset(NSS_InitContext(config.c_str(), "", "", SECMOD_DB, nullptr, flags));
    if (!mContext) {
      mStatus = ReportFailure(dir, "opening");
      return;
    }
    mSlot.reset(PK11_GetInternalKeySlot());
    if (!mSlot) {
      mStatus = ReportFailure(dir, "finding the key slot");
      return;
    }
    // A database made just now has no password yet: give it the empty one, as certutil -N
    // --empty-password does, so that it can be written and the browser opens it without asking.
    if (!readOnly && PK11_NeedUserInit(mSlot.get()) && PK11_InitPin(mSlot.get(), "", "") != SECSuccess) {
      mStatus = ReportFailure(dir, "initialising");
      return;
    }
    mStatus = kTrustOk;
  }

  explicit operator bool() const { return mStatus == kTrustOk; }
  int status() const { return mStatus; }
  PK11SlotInfo* slot() const { return mSlot.get(); }
  const std::filesystem::path& dir() const { return mDir; }

  // The certificate of the database with this DER encoding, or null.
  CertPtr Find(std::span<const unsigned char> der) const {
    SECItem item = ItemOf(der);
    CertPtr cert(CERT_FindCertByDERCert(CERT_GetDefaultCertDB(), &item));
    if (cert && !cert->isperm) cert.reset();
    return cert;
  }

 private:
  std::lock_guard<std::mutex> mLock;  // held until the context below is shut down
  std::filesystem::path mDir;
  NssContextPtr mContext;  // declared before the slot: shut down after it is freed
  SlotPtr mSlot;
  int mStatus = SEC_ERROR_LIBRARY_FAILURE;
};

}  // namespace

std::filesystem::path DefaultNssDatabaseDir() { return UserHomeDir() / ".pki" / "nssdb"; }

std::vector<SandboxedNssDatabase> SandboxedChromiumDatabases(const std::filesystem::path& home) {
  const std::filesystem::path h = home.empty() ? UserHomeDir() : home;
  const std::filesystem::path apps = h / ".var" / "app";
  return {
      {"Chromium snap", h / "snap" / "chromium" / "current" / ".pki" / "nssdb"},
      {"Chromium Flatpak", apps / "org.chromium.Chromium" / ".pki" / "nssdb"},
      {"Chrome Flatpak", apps / "com.google.Chrome" / ".pki" / "nssdb"},
  };
}

std::vector<SandboxedTrustOutcome> TrustRootInSandboxedChromiumDatabases(std::span<const unsigned char> der,
                                                                         const std::filesystem::path& home) {
  std::vector<SandboxedTrustOutcome> outcomes;
  for (SandboxedNssDatabase& database : SandboxedChromiumDatabases(home)) {
    std::error_code ec;
    if (!std::filesystem::is_directory(database.dir, ec)) continue;
    RootTrustOutcome outcome{RootTrustStep::kNoDatabase, kTrustOk, {}};
    if (!std::filesystem::is_regular_file(database.dir / "cert9.db", ec)) {
      ServiceLog(LOG_INFO, "%s NSS database %s: no certificate database yet; left alone", database.browser.c_str(),
                 database.dir.c_str());
    } else {
      ServiceLog(LOG_INFO, "%s NSS database %s: root certificate", database.browser.c_str(), database.dir.c_str());
      NssTrustStore store(database.dir, NssDatabaseUse::kExistingOnly);
      outcome = InstallAndTrustRoot(store, der);
    }
    outcomes.push_back({std::move(database), std::move(outcome)});
  }
  return outcomes;
}

NssTrustStore::NssTrustStore(std::filesystem::path databaseDir, NssDatabaseUse use)
    : mDir(std::move(databaseDir)), mUse(use) {}

int NssTrustStore::AddCertificate(std::span<const unsigned char> der) {
  Database db(mDir, mUse);
  if (!db) return db.status();
  SECItem item = ItemOf(der);
  CertPtr cert(CERT_NewTempCertificate(CERT_GetDefaultCertDB(), &item, nullptr, PR_FALSE, PR_TRUE));
  if (!cert) return ReportFailure(mDir, "reading the certificate");
  if (cert->isperm) return kTrustDuplicateItem;
  NssStringPtr commonName(CERT_GetCommonName(&cert->subject));
  const char* nickname = commonName ? commonName.get() : "KestoXHRService Root CA";
  if (PK11_ImportCert(db.slot(), cert.get(), CK_INVALID_HANDLE, nickname, PR_FALSE) != SECSuccess) {
    return ReportFailure(mDir, "adding the certificate");
  }
  return kTrustOk;
}

int NssTrustStore::CopyTrustSettings(std::span<const unsigned char> der) {
  Database db(mDir, mUse);
  if (!db) return db.status();
  const CertPtr cert = db.Find(der);
  if (!cert) return kTrustNoTrustSettings;
  CERTCertTrust trust{};
  if (CERT_GetCertTrust(cert.get(), &trust) != SECSuccess) return kTrustNoTrustSettings;
  // A trust record whose flags are all clear (",,") says nothing: the same as none.
  if ((trust.sslFlags | trust.emailFlags | trust.objectSigningFlags) == 0) return kTrustNoTrustSettings;
  return kTrustOk;
}

int NssTrustStore::SetTrustAsRoot(std::span<const unsigned char> der) {
  Database db(mDir, mUse);
  if (!db) return db.status();
  const CertPtr cert = db.Find(der);
  if (!cert) return kTrustNoTrustSettings;  // not in the store: nothing to trust
  CERTCertTrust trust{};
  if (CERT_DecodeTrustString(&trust, "C,,") != SECSuccess) return ReportFailure(mDir, "decoding the trust");
  if (CERT_ChangeCertTrust(CERT_GetDefaultCertDB(), cert.get(), &trust) != SECSuccess) {
    return ReportFailure(mDir, "changing the trust");
  }
  return kTrustOk;
}

int NssTrustStore::RemoveCertificate(std::span<const unsigned char> der) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(mDir / "cert9.db", ec)) return kTrustNoTrustSettings;
  Database db(mDir, NssDatabaseUse::kExistingOnly);
  if (!db) return db.status();
  const CertPtr cert = db.Find(der);
  if (!cert || !cert->isperm) return kTrustNoTrustSettings;
  if (SEC_DeletePermCertificate(cert.get()) != SECSuccess) return ReportFailure(mDir, "removing the certificate");
  return kTrustOk;
}

RootTrustReading ReadRootTrust(const std::filesystem::path& databaseDir, std::span<const unsigned char> der) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(databaseDir / "cert9.db", ec)) return {RootTrust::kNoDatabase, {}, {}};
  Database db(databaseDir, NssDatabaseUse::kExistingOnly, /*readOnly=*/true);
  if (!db) return {RootTrust::kUnreadable, {}, ErrorText(db.status())};
  const CertPtr cert = db.Find(der);
  if (!cert) return {RootTrust::kAbsent, {}, {}};
  CERTCertTrust trust{};
  if (CERT_GetCertTrust(cert.get(), &trust) != SECSuccess) return {RootTrust::kNotTrusted, ",,", {}};
  std::string flags = TrustFlagsText(trust.sslFlags) + "," + TrustFlagsText(trust.emailFlags) + "," +
                      TrustFlagsText(trust.objectSigningFlags);
  if ((trust.sslFlags | trust.emailFlags | trust.objectSigningFlags) == 0) {
    return {RootTrust::kNotTrusted, std::move(flags), {}};
  }
  return {
      (trust.sslFlags & CERTDB_TRUSTED_CA) != 0 ? RootTrust::kTrusted : RootTrust::kOtherTrust, std::move(flags), {}};
}

RootTrust QueryRootTrust(const std::filesystem::path& databaseDir, std::span<const unsigned char> der) {
  return ReadRootTrust(databaseDir, der).state;
}

const char* RootTrustName(RootTrust trust) {
  switch (trust) {
    case RootTrust::kNoDatabase:
      return "no_database";
    case RootTrust::kUnreadable:
      return "unreadable";
    case RootTrust::kAbsent:
      return "absent";
    case RootTrust::kNotTrusted:
    case RootTrust::kOtherTrust:
      return "not_trusted";
    case RootTrust::kTrusted:
      return "trusted";
  }
  return "unreadable";
}

}  // namespace kx
