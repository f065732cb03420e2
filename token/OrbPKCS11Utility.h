#pragma once
// The token wrapper: the only door to a PKCS#11 module.
// (Grows with the token layer: loading, slots, sessions, objects, signing.)
#include <cstdint>
#include <string>

class OrbPKCS11Utility {
 public:
  OrbPKCS11Utility() = default;
  ~OrbPKCS11Utility() = default;
  OrbPKCS11Utility(const OrbPKCS11Utility&) = delete;
  OrbPKCS11Utility& operator=(const OrbPKCS11Utility&) = delete;

  std::uint64_t mLastErrorCode = 0;
  std::string mLastErrorMsg;
};
