#pragma once
// --diagnose: the certificate set of the resources folder (the four files, dates, names, the
// server key), as report rows, with start-up's verdicts (service/LocalCertificates.h).
#include <vector>

#include "app/DiagnoseReport.h"
#include "app/Options.h"
#include "base/Settings.h"

namespace kx::diagnose {

struct CertificateState {
  bool complete = false;   // all four files present
  bool renewable = false;  // missing, unreadable or ending: --fix makes a new set
  std::vector<unsigned char> rootDer;
};

CertificateState CheckCertificates(const AppOptions& options, const DeploymentSettings& settings,
                                   std::vector<Check>& checks);

}  // namespace kx::diagnose
