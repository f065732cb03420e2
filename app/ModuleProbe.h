#pragma once
// The module check of --diagnose: a PKCS#11 module is loaded and asked in a child process of its
// own (the agent binary run with --probe-module), so that a module that crashes, hangs or prints
// costs the diagnosis only that module's line.
#include <nlohmann/json.hpp>
#include <string>

namespace kx {

// Runs `exe --probe-module modulePath` with the write end of a pipe of its own as file descriptor 3
// and reads its report there. Returns the report ("loads", and "problem" or "manufacturer",
// "library_description", "library_version", "cryptoki_version" and "slots", each checked to be of
// its type), or null with `failure` saying why there is none: a crash (and in which step), a hang
// (20 s), a report larger than 1 MiB or malformed.
nlohmann::json ProbeModuleInChild(const std::string& modulePath, std::string& failure);

// The module check's child process (--probe-module PATH): loads the PKCS#11 module, initialises
// it, reads C_GetInfo and the slots with a token and their labels, finalises it and writes what it
// found to file descriptor 3 (a pipe the diagnosis opens for it; standard output is left to the
// module) as "step NAME" lines followed by one "result JSON" line. Opens no session. Returns the
// exit status (0 when the module answered every call, 2 when descriptor 3 is not open).
int RunModuleProbe(const std::string& modulePath);

}  // namespace kx
