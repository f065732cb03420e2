#include "base/ServiceLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace kx {
namespace {

// openlog keeps the identity in process-wide state: one writer at a time. The connection to the
// system logger stays open between lines (openlog only names the writer once connected); the C
// library reconnects when a send fails (a restarted logger) and, while no logger listens, tries
// to connect at each line and falls back to the console (LOG_CONS).
std::mutex gLogMutex;

__attribute__((format(printf, 3, 0))) void WriteV(const char* identity, int level, const char* format, va_list args) {
  char stackBuffer[1024];
  va_list copy;
  va_copy(copy, args);
  const int needed = std::vsnprintf(stackBuffer, sizeof stackBuffer, format, copy);
  va_end(copy);
  std::string text;
  if (needed < 0) {
    text = format;
  } else if (static_cast<size_t>(needed) < sizeof stackBuffer) {
    text.assign(stackBuffer, static_cast<size_t>(needed));
  } else {
    text.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(needed));
  }
  std::lock_guard lock(gLogMutex);
  openlog(identity, LOG_PID | LOG_CONS | LOG_PERROR, LOG_USER);
  syslog(level, "%s\n", text.c_str());
}

}  // namespace

void WriteSystemLog(const char* identity, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteV(identity, level, format, args);
  va_end(args);
}

}  // namespace kx

void ServiceLog(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  kx::WriteV(kx::kServiceLogIdentity, level, format, args);
  va_end(args);
}
