// The fuzz targets run millions of requests; each would write several system-log lines, which on
// a machine without a logger fall back to the console at about a millisecond a line and also go to
// standard error (where libFuzzer writes its reports). These definitions take the place of the C
// library's for the program's own calls: messages are still formatted by the log writers (so
// format faults still show), then dropped.
#include <syslog.h>

#include <cstdarg>

extern "C" {

void openlog(const char*, int, int) {}
void closelog() {}
void syslog(int, const char*, ...) {}
void vsyslog(int, const char*, va_list) {}
void __syslog_chk(int, int, const char*, ...) {}
}
