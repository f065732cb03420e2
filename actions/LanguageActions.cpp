// SetLanguage: switches the language of every later text without a restart and stores the choice
// for the next launch, unless the person has chosen a language in the tray: that choice stays. The
// page's answer is the same either way.
#include "actions/LanguageActions.h"

#include "base/ServiceLog.h"
#include "ui/LanguageSwitcher.h"

namespace kx {

ActionOutcome action_set_language(TokenSession& /*session*/, const ActionRequest& request) {
  ActionOutcome outcome;
  const nlohmann::json& params = request.params;
  if (!params.is_object()) {
    outcome.status = 400;  // the parameter object is missing or of another kind
    return outcome;
  }
  std::string name = "en";  // no "language": English
  if (const auto it = params.find("language"); it != params.end()) {
    name = it->is_string() ? LanguageNameForRequest(it->get<std::string>()) : std::string();
  }
  if (name.empty()) {
    outcome.status = 501;  // a language we do not speak: nothing changes
    return outcome;
  }
  if (SwitchLanguage(name, LanguageChooser::Page)) {
    ServiceLog(LOG_INFO, "Language switched to %s", name.c_str());
  } else {
    ServiceLog(LOG_INFO, "A page asked for the language %s; the language chosen in the tray stays", name.c_str());
  }
  return outcome;
}

}  // namespace kx
