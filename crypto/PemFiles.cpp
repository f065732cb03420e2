#include "crypto/PemFiles.h"

#include <openssl/pem.h>

#include <cstring>

namespace kx {
namespace {

// Hands OpenSSL the pass phrase (a std::string) whole, or refuses when its buffer is too small.
int PassphraseCallback(char* buffer, int size, int /*rwflag*/, void* userdata) {
  const auto* passphrase = static_cast<const std::string*>(userdata);
  const int length = static_cast<int>(passphrase->size());
  if (length > size) return -1;
  std::memcpy(buffer, passphrase->data(), static_cast<std::size_t>(length));
  return length;
}

// The text of `path` in a memory BIO, or null when it cannot be read.
BioPtr ReadIntoBio(const std::filesystem::path& path, std::string& text, FileRead* read) {
  const FileRead result = ReadBoundedFile(path, kUserFileLimit, text);
  if (read != nullptr) *read = result;
  if (result != FileRead::kOk) return nullptr;
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

X509Ptr ReadPemCertificate(const std::filesystem::path& path, FileRead* read) {
  std::string text;
  const BioPtr bio = ReadIntoBio(path, text, read);
  return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

EvpPkeyPtr ReadPemPrivateKey(const std::filesystem::path& path, const std::string& passphrase, FileRead* read) {
  std::string text;
  const BioPtr bio = ReadIntoBio(path, text, read);
  return EvpPkeyPtr(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, &PassphraseCallback, const_cast<std::string*>(&passphrase))
          : nullptr);
}

}  // namespace kx
