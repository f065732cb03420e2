#pragma once
// A PIN or a key in memory. Its whole buffer, spare capacity included (an earlier, longer value
// may still be there), is overwritten when the value is replaced, wiped or dropped, and what it
// is moved from is wiped too. Never copied by accident: a copy is asked for by name (Copy()).
#include <cstddef>
#include <string>
#include <string_view>

namespace kx {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view value) { assign(value); }
  Secret(const unsigned char* data, std::size_t size) { assign(data, size); }
  // `size` zero bytes, to be written through data() (a key or a block made in place).
  explicit Secret(std::size_t size) { resize(size); }
  ~Secret() { wipe(); }
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  Secret Copy() const { return Secret(view()); }
  // Replaces the value with `value`, as assign() does (a field typed into, a test's PIN).
  Secret& operator=(std::string_view value) {
    assign(value);
    return *this;
  }

  // Replaces the value, wiping the previous one first.
  void assign(std::string_view value);
  void assign(const unsigned char* data, std::size_t size);
  // Overwrites the whole buffer and empties the value.
  void wipe() noexcept;
  void clear() noexcept { wipe(); }

  bool empty() const { return mValue.empty(); }
  std::size_t size() const { return mValue.size(); }
  std::string_view view() const { return mValue; }
  const std::string& text() const { return mValue; }
  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(mValue.data()); }
  // The value as raw bytes, for a value written in place (a key made into it); the size stays.
  unsigned char* data() { return reinterpret_cast<unsigned char*>(mValue.data()); }
  const unsigned char* data() const { return bytes(); }
  unsigned char& operator[](std::size_t i) { return data()[i]; }
  const unsigned char& operator[](std::size_t i) const { return bytes()[i]; }
  // A value of `size` zero bytes, the previous one wiped, to be written through data().
  void resize(std::size_t size);

  friend bool operator==(const Secret& a, const Secret& b) { return a.mValue == b.mValue; }

 private:
  std::string mValue;
};

// Overwrites the whole buffer of a text that holds a secret and empties it (for texts that other
// code owns, such as a dialog's field).
void WipeText(std::string& text) noexcept;

}  // namespace kx
