#pragma once
// Small helpers shared by the token-layer tests.
#include <cstring>
#include <string>
#include <vector>

#include "base/ErrorCodes.h"
#include "tests/support/SoftHsmToken.h"
#include "token/OrbPKCS11Utility.h"

namespace kx::test {

inline const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
inline CK_ULONG L(const std::string& s) { return static_cast<CK_ULONG>(s.size()); }

inline CK_RV Load(OrbPKCS11Utility& p11, const std::string& path) {
  return p11.load_library(path.c_str(), path.size(), true);
}

// Reads one attribute into a vector (two calls through the wrapper's caller-template read).
inline Bytes ReadAttribute(OrbPKCS11Utility& p11, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE attr{type, nullptr, 0};
  if (p11.get_attributes_by_handle(handle, &attr, 1) != CKR_OK) return {};
  Bytes value(attr.ulValueLen);
  attr.pValue = value.data();
  if (p11.get_attributes_by_handle(handle, &attr, 1) != CKR_OK) return {};
  return value;
}

inline Bytes Span(const unsigned char* p, CK_ULONG n) { return p ? Bytes(p, p + n) : Bytes{}; }

}  // namespace kx::test
