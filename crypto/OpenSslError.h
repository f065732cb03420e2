#pragma once
// What OpenSSL says went wrong, for logs and reports.
#include <string>
#include <string_view>

namespace kx {

// The text of the first error on the calling thread's OpenSSL error queue, or `ifNone` when the
// queue is empty. The queue is cleared either way.
std::string OpenSslError(std::string_view ifNone = "unknown error");

}  // namespace kx
