#pragma once
// A read-only look at an NSS certificate database: is a root there, and is it trusted for TLS
// servers? The database is opened read-only and only when its files exist, so nothing is made or
// changed (a browser may have it open at the same time).
#include <filesystem>
#include <span>
#include <string>

namespace kx {

enum class RootTrust {
  Trusted,      // present, trusted to issue server certificates ("C" in the SSL trust)
  NotTrusted,   // present without that trust
  Absent,       // the database does not hold the root
  NoDatabase,   // the folder has no cert9.db
  Unreadable,   // the database could not be opened (detail says why)
};

struct RootTrustResult {
  RootTrust state = RootTrust::Unreadable;
  std::string detail;  // the SSL trust flags when present ("C,,"), or the failure
};

RootTrustResult CheckRootTrust(const std::filesystem::path& databaseDir, std::span<const unsigned char> rootDer);

}  // namespace kx
