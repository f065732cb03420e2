#pragma once
// The endpoint's certificates, made on this machine when the resources folder has none; the rule
// that renews them and the check of the server key, which the start-up and --diagnose share.
#include <openssl/x509.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/Settings.h"

namespace kx {

// A set whose server certificate ends within this many days is renewed.
inline constexpr long kCertificateRenewalDays = 30;

// The names of the files of the set that are not there as regular files, in the order root DER,
// root PEM, server certificate, server key.
std::vector<std::string> MissingCertificateFiles(const CertificatePaths& files);

// Whether `serverCertificate` ends within kCertificateRenewalDays from now (or has ended), so that
// its set is renewed.
bool EndsWithinRenewalLimit(const X509* serverCertificate);

// Why the set of `files` is made anew: a file missing, the server certificate unreadable or ending
// within the renewal limit; empty when the set is kept. EnsureLocalCertificates renews the set
// exactly when this is not empty.
std::string CertificateSetRenewalReason(const CertificatePaths& files);

// Makes sure `resourcesDir` holds a complete certificate set: KestoRootCA.der, KestoRootCA.cer,
// KestoXHRServer.cer and KestoXHRServer.key. A complete set is left alone, unless its server
// certificate cannot be read or expires within a month (the root that issued it can sign no
// other); then, or when any file is missing, a new set is made:
//  - a root CA (P-256) valid for 10 years, limited by critical name constraints to the IP
//    addresses 127.0.0.1 and ::1 and the DNS name localhost. Its private key lives only in
//    memory and is destroyed (cleansed) right after it signs the server certificate, so the
//    root can never issue anything else;
//  - a server certificate (P-256) for IP 127.0.0.1 and DNS localhost, serverAuth, valid for
//    about 2 years;
//  - the server key as encrypted PKCS#8 PEM (AES-256-CBC) under `passphrase`.
// The folder (and each missing one on the way) is made 0700 and every file 0600, whatever the
// umask; a folder of this user's own that others may use is narrowed to 0700 (another user's is
// left alone, and a new set is not made there). Every file is written to a temporary file and
// renamed into place. Returns false with `error`
// set when the set cannot be made (the folder is then left without a complete new set).
bool EnsureLocalCertificates(const std::filesystem::path& resourcesDir, const std::string& passphrase,
                             std::string& error);

// How the server certificate and key of a set stand, checked in this order: the first problem
// found is the verdict.
enum class ServerKeyVerdict {
  kUsable,                 // the certificate reads, the key decrypts and belongs to it
  kCertificateUnreadable,  // the certificate file cannot be read
  kCertificateNotPem,      // it holds no PEM certificate
  kKeyUnreadable,          // the key file cannot be read
  kKeyNotDecrypted,        // the key does not decrypt with the pass phrase
  kKeyNotOfCertificate,    // the key is not the certificate's
};

struct ServerKeyCheck {
  ServerKeyVerdict verdict = ServerKeyVerdict::kUsable;
  std::string reason;  // OpenSSL's reason, for kCertificateNotPem and kKeyNotDecrypted
};

// Reads the server certificate and key of `files` as the TLS library will, the key decrypted with
// `passphrase`. Leaves OpenSSL's error queue empty.
ServerKeyCheck CheckServerKey(const CertificatePaths& files, const std::string& passphrase);

}  // namespace kx
