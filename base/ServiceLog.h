#pragma once
// System-log writers. Each message names the writer's identity and writes the text at the given
// level on one connection to the system logger, kept open between lines; any thread may log.
// LOG_PERROR copies every line to standard error. Never pass a PIN, a key or a session secret.
#include <syslog.h>

namespace kx {

// Identities of the writers of the program.
inline constexpr const char* kServiceLogIdentity = "KestoXHRService";
inline constexpr const char* kPkcs11LogIdentity = "PKCS#11";
inline constexpr const char* kCertificateLogIdentity = "CertificateUtility";
// The audit trail: one line per token operation a page caused, at LOG_NOTICE, under an identity
// of its own so that the system logger can route it (journalctl -t KestoXHRService-audit).
inline constexpr const char* kAuditLogIdentity = "KestoXHRService-audit";

// Formats with printf rules and writes one line under `identity` (LOG_PID | LOG_CONS | LOG_PERROR,
// facility LOG_USER).
void WriteSystemLog(const char* identity, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace kx

// The program's own log writer (identity "KestoXHRService"); LOG_INFO for progress, LOG_ERR for
// failures.
void ServiceLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
