#pragma once
// The user's store of trusted roots, with the statuses the start-up sequence tests.
#include <memory>
#include <span>
#include <string>

namespace kx {

// Statuses of the three operations.
inline constexpr int kTrustOk = 0;
inline constexpr int kTrustDuplicateItem = -25299;    // the certificate is already in the store
inline constexpr int kTrustNoTrustSettings = -25300;  // the certificate has no trust settings

class TrustStore {
 public:
  virtual ~TrustStore() = default;
  // Adds the DER certificate: kTrustOk, kTrustDuplicateItem, or another (non-zero) status.
  virtual int AddCertificate(std::span<const unsigned char> der) = 0;
  // Reads the certificate's trust settings in the user domain: kTrustOk when present,
  // kTrustNoTrustSettings when none, another status on failure.
  virtual int CopyTrustSettings(std::span<const unsigned char> der) = 0;
  // Marks the certificate trusted as a root in the user domain; kTrustOk or a failure status.
  virtual int SetTrustAsRoot(std::span<const unsigned char> der) = 0;
};

// What trusting the root came to in one store.
enum class RootTrustStep {
  kTrusted,     // added and/or given the trust as a root just now
  kLeft,        // already there with trust settings (the agent's or the user's own): left as they are
  kNoDatabase,  // not tried: a Firefox profile without a certificate database yet
  kInUse,       // not tried: a Firefox profile in use by a running Firefox
  kFailed,      // adding the root or setting its trust failed
};

struct RootTrustOutcome {
  RootTrustStep step = RootTrustStep::kFailed;
  int status = kTrustOk;  // the store's status of the failed operation, for kFailed
  std::string why;        // why the profile counts as in use, for kInUse
};

// Runs the start-up sequence: add the root, and set its trust when it was just added or has none.
// Logs each outcome through ServiceLog and returns it.
RootTrustOutcome InstallAndTrustRoot(TrustStore& store, std::span<const unsigned char> der);

}  // namespace kx
