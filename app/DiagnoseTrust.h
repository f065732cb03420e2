#pragma once
// --diagnose: whether the agent's root is trusted in the shared NSS database and in each Firefox
// profile, as report rows, and --fix's repair of it (start-up's trust steps).
#include <string>
#include <vector>

#include "app/DiagnoseReport.h"

namespace kx::diagnose {

void CheckTrust(const std::vector<unsigned char>& rootDer, std::vector<Check>& checks);

// Trusts the root where it is not (a profile Firefox holds is left alone); one line per repair.
std::vector<std::string> FixTrust(const std::vector<unsigned char>& rootDer);

}  // namespace kx::diagnose
