#pragma once
// KestoXHRService --diagnose: what a helpdesk needs to know about this installation for this user,
// one line per check with OK or the reason. Read-only: it asks for no PIN, logs in nowhere and
// changes nothing (with --fix it first makes a new certificate set when the set is missing or
// ending, and trusts the root again). Needs no display and runs beside a running agent.
#include <iosfwd>
#include <string>

#include "app/Options.h"

namespace kx {

// Runs the diagnosis (and the repairs of options.fix) and prints the report to `out`, as text or,
// with options.json, as one JSON object. Returns the exit status: 0 when every check is fine, 1
// otherwise.
int RunDiagnosis(const AppOptions& options, std::ostream& out);

// The module check's child process (--probe-module PATH): loads the PKCS#11 module, initialises
// it, reads C_GetInfo and the slots with a token and their labels, finalises it and writes what it
// found to file descriptor 3 (a pipe the diagnosis opens for it; standard output is left to the
// module) as "step NAME" lines followed by one "result JSON" line. Opens no session. Returns the
// exit status (0 when the module answered every call, 2 when descriptor 3 is not open).
int RunModuleProbe(const std::string& modulePath);

}  // namespace kx
