#include "base/Secret.h"

#include <openssl/crypto.h>

#include <utility>

namespace kx {

void WipeText(std::string& text) noexcept {
  if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

Secret::Secret(Secret&& other) noexcept : mValue(std::move(other.mValue)) { other.wipe(); }

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    mValue = std::move(other.mValue);
    other.wipe();  // a short value is copied out of its inline buffer, which still holds it
  }
  return *this;
}

void Secret::assign(std::string_view value) {
  wipe();
  mValue.assign(value);
}

void Secret::assign(const unsigned char* data, std::size_t size) {
  assign(std::string_view(reinterpret_cast<const char*>(data), data != nullptr ? size : 0));
}

void Secret::wipe() noexcept { WipeText(mValue); }

void Secret::resize(std::size_t size) {
  wipe();
  mValue.resize(size, '\0');
}

}  // namespace kx
