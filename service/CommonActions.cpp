// Actions of the service itself: GetAPIVersion and the refusal of pages that may not use the agent.
#include "kx_version.h"
#include "service/Envelope.h"
#include "service/OrbWebSocket.h"

kx::ResultCode OrbWebSocket::action_get_version(const std::string& action, std::string& response) {
  error_code = 0;
  nlohmann::json envelope = {{"action", action}};
  envelope["result"] = KX_VERSION;
  FillResponseEnvelope(response, envelope, 0, {});
  return 0;
}

kx::ResultCode OrbWebSocket::action_forbidden_URL(const std::string& action, std::string& response) {
  nlohmann::json envelope = {{"action", action}};
  FillResponseEnvelope(response, envelope, kx::kUrlForbidden, "URL is forbidden!");
  return kx::kUrlForbidden;
}
