/*
 * Adds the root certificate to a store and gives it root trust, stopping early when the add fails
 * or when a copy already present has trust settings or settings that cannot be read.
 */
#include "service/TrustStore.h"

#include "base/ServiceLog.h"

namespace kx {

RootTrustOutcome InstallAndTrustRoot(TrustStore& store, std::span<const unsigned char> der) {
  const int added = store.AddCertificate(der);
  if (added == kTrustOk) {
    ServiceLog(LOG_INFO, "Install root certificate success");
  } else if (added == kTrustDuplicateItem) {
    ServiceLog(LOG_INFO, "Root certificate exist.");
    // Trust settings present (or unreadable): leave them as the user has them.
    if (store.CopyTrustSettings(der) != kTrustNoTrustSettings) return {RootTrustStep::kLeft, kTrustOk, {}};
  } else {
    ServiceLog(LOG_INFO, "Install root certificate failure.");
    return {RootTrustStep::kFailed, added, {}};
  }
  // Reached for a root just added, and for a duplicate whose settings lookup gave
  // kTrustNoTrustSettings.
  const int status = store.SetTrustAsRoot(der);
  if (status != kTrustOk) {
    ServiceLog(LOG_ERR, "Could not change the trust setting for root certificate. Error: %d", status);
    return {RootTrustStep::kFailed, status, {}};
  }
  return {RootTrustStep::kTrusted, kTrustOk, {}};
}

}  // namespace kx
