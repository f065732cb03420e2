#pragma once
// Shared set-up of the library loading and login action tests: the process's SoftHSM token as the
// "eToken" model, the actions driven through the request intake, and a scripted dialog host.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/ActionHarness.h"
#include "tests/support/FaultModule.h"
#include "tests/support/ScriptedDialogHost.h"
#include "tests/support/SoftHsmToken.h"
#include "ui/DialogHosts.h"
#include "ui/PinDialogs.h"

namespace kx::test {

// The token identity as pkcs11-tool reports it (model without its blank padding).
struct ToolTokenIdentity {
  std::string model, hardware, firmware;
};
ToolTokenIdentity ReadIdentityWithTool();

class LibraryActions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(SharedSoftHsmToken().UserPin().empty()); }
  void SetUp() override { UseModule(kSoftHsmModule); }
  void TearDown() override { Drop(); }

  // A fresh service object whose "eToken" model is the module at `path`.
  void UseModule(const std::string& path);
  void Drop();

  using Answer = ActionAnswer;

  Answer Send(const nlohmann::json& request);
  Answer Send(const std::string& action, const nlohmann::json& data) {
    return Send(nlohmann::json{{"action", action}, {"data", data}});
  }
  Answer SendAction(const std::string& action) { return Send(nlohmann::json{{"action", action}}); }
  Answer LoadETokenModule() { return Send("LoadLib", {{"model", "eToken"}}); }

  static const std::string& Pin() { return SharedSoftHsmToken().UserPin(); }

  // Dialog step: type into the change-PIN dialog and confirm (the login dialog's TypePin and
  // Cancel are those of tests/support/ScriptedDialogHost.h).
  static ScriptedDialogHost::Step TypeChange(std::string oldPin, std::string newPin, std::string repeated,
                                             std::vector<int>* focusSeen = nullptr);

  std::unique_ptr<ActionHarness> service;
  ScriptedDialogHost host;
};

}  // namespace kx::test
