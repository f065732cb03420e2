#pragma once
// PEM files of the user's folders: a certificate, and a private key encrypted under a pass phrase.
// Each file is read whole up to kUserFileLimit (base/BoundedFile.h).
#include <filesystem>
#include <string>

#include "base/BoundedFile.h"
#include "crypto/OpenSslPtr.h"

namespace kx {

// The first PEM certificate of `path`, or null when the file cannot be read or holds none.
// `read`, when not null, gets how reading the file went (kOk and a null result: the text is no
// PEM certificate). OpenSSL's reason stays on its error queue for the caller.
X509Ptr ReadPemCertificate(const std::filesystem::path& path, FileRead* read = nullptr);

// The private key of the PEM file `path`, decrypted with `passphrase` (the whole text is the pass
// phrase), or null; `read` and OpenSSL's reason as for ReadPemCertificate.
EvpPkeyPtr ReadPemPrivateKey(const std::filesystem::path& path, const std::string& passphrase,
                             FileRead* read = nullptr);

}  // namespace kx
