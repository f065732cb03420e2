#pragma once
// The user's trust store on Linux: the NSS shared database that Chromium-based browsers read
// (sql:$HOME/.pki/nssdb). A root is trusted for TLS servers with the trust "C,,".
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "service/TrustStore.h"

namespace kx {

// $HOME/.pki/nssdb (the home folder of the user's account when HOME is not set).
std::filesystem::path DefaultNssDatabaseDir();

// Chromium and Chrome installed as a snap or a Flatpak do not read the shared database: each keeps
// its own under its own home, ~/snap/chromium/current/.pki/nssdb (the snap's home is its
// SNAP_USER_DATA folder, "current" the revision in use), ~/.var/app/org.chromium.Chromium/.pki/nssdb
// and ~/.var/app/com.google.Chrome/.pki/nssdb (the Flatpaks keep ~/.pki in their app folder).
struct SandboxedNssDatabase {
  std::string browser;        // "Chromium snap", "Chromium Flatpak", "Chrome Flatpak"
  std::filesystem::path dir;  // the database folder, whether it exists or not
};
std::vector<SandboxedNssDatabase> SandboxedChromiumDatabases(const std::filesystem::path& home = {});

// Whether a database must exist before it is opened for writing.
enum class NssDatabaseUse {
  kCreateIfMissing,  // the folder and a new empty database are made when absent (the shared database)
  kExistingOnly,     // an operation on a folder without cert9.db fails and makes nothing (a Firefox profile)
};

class NssTrustStore final : public TrustStore {
 public:
  // `databaseDir` is the folder of cert9.db/key4.db.
  explicit NssTrustStore(std::filesystem::path databaseDir = DefaultNssDatabaseDir(),
                         NssDatabaseUse use = NssDatabaseUse::kCreateIfMissing);

  // Each operation opens the database, works and closes it again, so NSS is not left initialised
  // and the browser sees the change at once. Failures answer with the NSS error number (negative),
  // e.g. when the database is protected by a master password: nothing is asked, nothing waits.
  int AddCertificate(std::span<const unsigned char> der) override;
  int CopyTrustSettings(std::span<const unsigned char> der) override;
  int SetTrustAsRoot(std::span<const unsigned char> der) override;
  // Removes the certificate (and its trust) from the database: kTrustOk, kTrustNoTrustSettings
  // when it is not there (or there is no database: nothing is made), or the NSS error.
  int RemoveCertificate(std::span<const unsigned char> der);

  const std::filesystem::path& databaseDir() const { return mDir; }

 private:
  std::filesystem::path mDir;
  NssDatabaseUse mUse;
};

struct SandboxedTrustOutcome {
  SandboxedNssDatabase database;
  RootTrustOutcome outcome;
};

// The start-up step for those browsers (and that of --diagnose --fix): InstallAndTrustRoot in each
// database that exists. A browser's folder is never made, nor a database in it: a folder without
// cert9.db is left alone (kNoDatabase, logged), one that is not there is not visited.
std::vector<SandboxedTrustOutcome> TrustRootInSandboxedChromiumDatabases(std::span<const unsigned char> der,
                                                                         const std::filesystem::path& home = {});

// How a root stands in one database, read without writing or making anything.
enum class RootTrust {
  kNoDatabase,  // the folder holds no cert9.db
  kUnreadable,  // the database could not be opened (details in the log)
  kAbsent,      // the certificate is not in the database
  kNotTrusted,  // present, with no trust flag set (",,")
  kTrusted,     // present and trusted to issue TLS server certificates ("C" in the SSL field)
  kOtherTrust,  // present with trust flags of the user's own that do not trust it for TLS servers
};

struct RootTrustReading {
  RootTrust state = RootTrust::kUnreadable;
  std::string flags;  // the trust as certutil writes it ("C,,", "CT,C,") when the root is present
  std::string error;  // why the database could not be opened, when kUnreadable
};

// Reads how `der` stands in the database of `databaseDir`, opening it read-only.
RootTrustReading ReadRootTrust(const std::filesystem::path& databaseDir, std::span<const unsigned char> der);
RootTrust QueryRootTrust(const std::filesystem::path& databaseDir, std::span<const unsigned char> der);

// The name of each state, as --diagnose reports it in a database's "state" fact: "no_database",
// "unreadable", "absent", "not_trusted", "trusted"; a root with trust of the user's own that does
// not trust it for servers (kOtherTrust) is "not_trusted" too.
const char* RootTrustName(RootTrust trust);

}  // namespace kx
