// SetLanguage: switches the language of every later text without a restart and stores the choice
// for the next launch.
#include "service/Envelope.h"
#include "service/OrbWebSocket.h"
#include "base/ServiceLog.h"
#include "ui/LanguageSwitcher.h"

kx::ResultCode OrbWebSocket::action_set_language(const std::string& action, const Json& params,
                                                 std::string& response) {
  error_code = 0;
  nlohmann::json envelope = {{"action", action}};
  if (!params.is_object()) {
    HttpStatus = 400;  // the parameter object is missing or of another kind
    FillResponseEnvelope(response, envelope, 0, {});
    return 0;
  }
  std::string name = "en";  // no "language": English
  if (const auto it = params.find("language"); it != params.end()) {
    name = it->is_string() ? kx::LanguageNameForRequest(it->get<std::string>()) : std::string();
  }
  if (name.empty()) {
    HttpStatus = 501;  // a language we do not speak: nothing changes
    FillResponseEnvelope(response, envelope, 0, {});
    return 0;
  }
  kx::SwitchLanguage(name);
  ServiceLog(LOG_INFO, "Language switched to %s", name.c_str());
  FillResponseEnvelope(response, envelope, 0, {});
  return 0;
}
