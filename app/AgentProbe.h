#pragma once
// The agent of this user as --diagnose sees it from outside: whether its single-instance lock is
// held, and whether something on the loopback ports answers GetAPIVersion over TLS like the agent,
// with a certificate that verifies with the root of the certificate set.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kx {

struct AgentProbe {
  bool lockHeld = false;              // an agent runs for this user (it holds the lock)
  std::optional<int> port;            // the port the agent answered on
  std::string version;                // its answer to GetAPIVersion, when it answered
  bool certificateExpired = false;    // it answered, but only once its expired certificate was let pass
  std::string portsTried;             // the ports asked, "35441,35442"
  std::vector<std::string> problems;  // "port N: why", for each port where something else answered
};

// Asks `ports` in order until the agent answers, verifying each endpoint with the root PEM `rootCer`.
// Each port waits at most 3 s for a connection and for each read and write.
AgentProbe ProbeAgent(std::span<const int> ports, const std::filesystem::path& rootCer);

}  // namespace kx
