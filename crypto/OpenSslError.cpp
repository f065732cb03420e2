/*
 * Takes the oldest error off the calling thread's OpenSSL queue, drops the rest and formats it.
 */
#include "crypto/OpenSslError.h"

#include <openssl/err.h>

namespace kx {

std::string OpenSslError(std::string_view ifNone) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(ifNone);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace kx
