#pragma once
// The endpoint's certificates, made on this machine when the resources folder has none.
#include <filesystem>
#include <string>

namespace kx {

// A set whose server certificate ends within this many days is renewed.
inline constexpr long kCertificateRenewalDays = 30;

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
//  - the server key as encrypted PKCS#8 PEM (AES-256-CBC) under `passphrase`, mode 0600.
// Every file is written to a temporary file and renamed into place. Returns false with `error`
// set when the set cannot be made (the folder is then left without a complete new set).
bool EnsureLocalCertificates(const std::filesystem::path& resourcesDir, const std::string& passphrase,
                             std::string& error);

}  // namespace kx
