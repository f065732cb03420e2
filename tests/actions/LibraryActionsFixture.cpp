#include "LibraryActionsFixture.h"

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/FileContents.h"

namespace kx::test {

namespace {

std::string ToolField(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    key.erase(0, key.find_first_not_of(' '));
    key.erase(key.find_last_not_of(' ') + 1);
    if (key != name) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of(' ') + 1);
    return value;
  }
  return {};
}

}  // namespace

ToolTokenIdentity ReadIdentityWithTool() {
  const auto log = SharedSoftHsmToken().Folder() / "pkcs11-tool-T.log";
  EXPECT_EQ(RunProgram({"pkcs11-tool", "--module", kSoftHsmModule, "-T"}, log), 0);
  const std::string text = ReadFileText(log);
  return {ToolField(text, "token model"), ToolField(text, "hardware version"), ToolField(text, "firmware version")};
}

void LibraryActions::UseModule(const std::string& path) {
  Drop();
  DeploymentSettings settings;
  settings.modules = {{"eToken", path}};
  service = std::make_unique<ActionHarness>(settings, &host);
}

void LibraryActions::Drop() {
  if (service) service->session.token().finalize_token(true);
  service.reset();
}

LibraryActions::Answer LibraryActions::Send(const nlohmann::json& request) { return service->SendBody(request.dump()); }

ScriptedDialogHost::Step LibraryActions::TypeChange(std::string oldPin, std::string newPin, std::string repeated,
                                                    std::vector<int>* focusSeen) {
  return [=](TokenWindowController& controller) {
    auto& dialog = dynamic_cast<ChangeTokenPINWindowController&>(controller);
    if (focusSeen != nullptr) focusSeen->push_back(dialog.focusedField());
    dialog.txtOldPIN = oldPin;
    dialog.txtNewPIN1 = newPin;
    dialog.txtNewPIN2 = repeated;
    dialog.onClickedOK();
  };
}

}  // namespace kx::test
