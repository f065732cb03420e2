#include "base/ErrorCodes.h"

#include <cstdio>

namespace kx {

std::string FormatErrorCode(ResultCode code) {
  if (code == 0) return "0";
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(code));
  return text;
}

}  // namespace kx
