#pragma once
// The user's trust store on Linux: the NSS shared database that Chromium-based browsers read
// (sql:$HOME/.pki/nssdb). A root is trusted for TLS servers with the trust "C,,".
#include <filesystem>
#include <span>

#include "service/TrustStore.h"

namespace kx {

// $HOME/.pki/nssdb (the home folder of the user's account when HOME is not set).
std::filesystem::path DefaultNssDatabaseDir();

class NssTrustStore final : public TrustStore {
 public:
  // `databaseDir` is the folder of cert9.db/key4.db; it and a new empty database are made on the
  // first operation when absent.
  explicit NssTrustStore(std::filesystem::path databaseDir = DefaultNssDatabaseDir());

  // Each operation opens the database, works and closes it again, so NSS is not left initialised
  // and the browser sees the change at once. Failures answer with the NSS error number (negative),
  // e.g. when the database is protected by a master password: nothing is asked, nothing waits.
  int AddCertificate(std::span<const unsigned char> der) override;
  int CopyTrustSettings(std::span<const unsigned char> der) override;
  int SetTrustAsRoot(std::span<const unsigned char> der) override;

  const std::filesystem::path& databaseDir() const { return mDir; }

 private:
  std::filesystem::path mDir;
};

}  // namespace kx
