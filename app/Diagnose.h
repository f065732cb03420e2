#pragma once
// KestoXHRService --diagnose: what a helpdesk needs to know about this installation for this user,
// one line per check with OK or the reason. Read-only: it asks for no PIN, logs in nowhere and
// changes nothing (with --fix it first makes a new certificate set when the set is missing or
// ending, and trusts the root again as the start-up does). Needs no display and runs beside a running agent.
#include <iosfwd>
#include <string>

#include "app/Options.h"

namespace kx {

// Runs the diagnosis (and the repairs of options.fix) and prints the report to `out`, as text or,
// with options.json, as one JSON object. Returns the exit status: 0 when every check is fine, 1
// otherwise.
int RunDiagnosis(const AppOptions& options, std::ostream& out);

// --write-browser-policies DIR: writes the managed policies of Chromium and Firefox for the allowed
// hosts of the settings in force (app/BrowserPolicies.h) and says where each file goes. Returns 0,
// or 1 when a file cannot be written.
int RunWriteBrowserPolicies(const AppOptions& options, std::ostream& out);

// The module check's child process (--probe-module) is RunModuleProbe of app/ModuleProbe.h.

}  // namespace kx
