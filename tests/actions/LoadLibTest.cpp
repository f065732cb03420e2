// LoadLib: model choice, module loading, the token identity and the replug wait when no token is
// present; the module load without a token read used by the certificate queries.
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "LibraryActionsFixture.h"
#include "actions/LibraryActions.h"
#include "service/ServiceThread.h"
#include "tests/support/EndpointFixture.h"
#include "tests/support/HttpClient.h"
#include "ui/ProgressDialogs.h"

namespace kx::test {
namespace {

TEST_F(LibraryActions, LoadLibAnswersTheTokenIdentityForAnyLetterCaseOfTheModel) {
  const ToolTokenIdentity tool = ReadIdentityWithTool();
  ASSERT_FALSE(tool.model.empty());
  for (const char* model : {"eToken", "etoken", "ETOKEN"}) {  // the second call reloads the module
    SCOPED_TRACE(model);
    const Answer answer = Send("LoadLib", {{"model", model}});
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.code(), "0");
    const nlohmann::json& result = answer.body.at("result");
    const std::string tokenModel = result.at("tokenModel");
    EXPECT_EQ(tokenModel.size(), 16u) << "blank padding kept";
    EXPECT_EQ(tokenModel.substr(0, tokenModel.find_last_not_of(' ') + 1), tool.model);
    EXPECT_EQ(result.at("tokenHW"), tool.hardware);
    EXPECT_EQ(result.at("tokenFW"), tool.firmware);
    EXPECT_TRUE(service->session.libLoaded());
    EXPECT_TRUE(service->session.replugRequested());
    EXPECT_EQ(service->session.token().token_type(), OrbPKCS11Utility::kTokenTypeEToken);
  }
  EXPECT_TRUE(host.shown.empty());
}

TEST_F(LibraryActions, LoadLibRefusesMissingOrUnknownModels) {
  const struct {
    const char* name;
    nlohmann::json data;
    int status;
  } cases[] = {
      {"no model", nlohmann::json::object(), 400},    {"empty model", {{"model", ""}}, 400},
      {"number as model", {{"model", 5}}, 400},       {"model as data", "eToken", 400},
      {"unknown model", {{"model", "GoTrust"}}, 501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(LoadETokenModule().code() == "0");
    const Answer answer = Send("LoadLib", c.data);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.code(), "0");
    EXPECT_FALSE(answer.body.contains("result"));
    EXPECT_FALSE(service->session.libLoaded());
  }
}

TEST_F(LibraryActions, LoadLibReportsAModuleThatCannotBeOpened) {
  UseModule("/nonexistent/kesto/libeToken.so");
  Answer answer = LoadETokenModule();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.code(), "0x500");
  EXPECT_NE(answer.message().find("/nonexistent/kesto/libeToken.so"), std::string::npos) << answer.message();
  EXPECT_FALSE(service->session.libLoaded());

  // TWCA has no setting here: its module is looked for in the agent's own modules folder.
  answer = Send("LoadLib", {{"model", "twca"}});
  EXPECT_EQ(answer.code(), "0x500");
  EXPECT_NE(answer.message().find("/lib/KestoXHRService/libTWCAPKCS11.so"), std::string::npos) << answer.message();
  EXPECT_EQ(service->session.token().token_type(), OrbPKCS11Utility::kTokenTypeTWCA);
}

TEST_F(LibraryActions, LoadLibraryExLoadsWithoutReadingTheToken) {
  FaultSession fault;
  UseModule(FaultModulePath());
  int status = 200;
  std::string message;
  EXPECT_EQ(LoadModelModule(service->session, "eToken", status, message), kOk);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(message, "");
  EXPECT_TRUE(service->session.libLoaded());
  for (const std::string& call : fault.CallNames()) EXPECT_NE(call.rfind("C_", 0), 0u) << "no token call: " << call;
}

// ---- modules the system has registered (p11-kit) ------------------------------------------------

// p11-kit's registry folders, moved to a temporary folder for one test (p11-kit reads them anew on
// each listing) and set back to Debian's when the test ends. The call is p11-kit's own, exported
// for its tests; the agent never makes it.
extern "C" void p11_kit_override_system_files(const char* system_conf, const char* user_conf,
                                              const char* package_modules, const char* system_modules,
                                              const char* user_modules);

class TestModuleRegistry {
 public:
  // Registers each module (name, file) in the package folder of the registry.
  explicit TestModuleRegistry(const std::vector<std::pair<std::string, std::string>>& modules) {
    std::filesystem::create_directories(package_);
    for (const auto& [name, file] : modules) std::ofstream(package_ / (name + ".module")) << "module: " << file << "\n";
    // p11-kit keeps the pointers: the strings live as long as this object.
    p11_kit_override_system_files(conf_.c_str(), conf_.c_str(), package_.c_str(), admin_.c_str(), user_.c_str());
  }
  ~TestModuleRegistry() {
    p11_kit_override_system_files("/etc/pkcs11/pkcs11.conf", "~/.config/pkcs11/pkcs11.conf",
                                  "/usr/share/p11-kit/modules", "/etc/pkcs11/modules", "~/.config/pkcs11/modules");
  }
  TestModuleRegistry(const TestModuleRegistry&) = delete;
  TestModuleRegistry& operator=(const TestModuleRegistry&) = delete;

 private:
  TempDir dir_{"kx-registry-"};
  const std::string conf_ = (dir_.path() / "pkcs11.conf").string();
  const std::filesystem::path package_ = dir_.path() / "package";
  const std::string admin_ = (dir_.path() / "admin").string();
  const std::string user_ = (dir_.path() / "user").string();
};

TEST_F(LibraryActions, LoadLibLoadsARegisteredModuleByItsNameAndInitialisesNoOther) {
  const ToolTokenIdentity tool = ReadIdentityWithTool();
  // A module that crashes in C_Initialize registered beside the token's: listing the registry must
  // not initialise it (this process would die).
  const TestModuleRegistry registry({{"crashing", KX_CRASH_MODULE_PATH}, {"desk-token", kSoftHsmModule}});
  for (const char* model : {"desk-token", "Desk-Token"}) {
    SCOPED_TRACE(model);
    const Answer answer = Send("LoadLib", {{"model", model}});
    ASSERT_EQ(answer.status, 200);
    ASSERT_EQ(answer.code(), "0") << answer.message();
    const std::string tokenModel = answer.body.at("result").at("tokenModel");
    EXPECT_EQ(tokenModel.substr(0, tokenModel.find_last_not_of(' ') + 1), tool.model);
    EXPECT_EQ(answer.body.at("result").at("tokenHW"), tool.hardware);
    EXPECT_EQ(service->session.token().token_type(), OrbPKCS11Utility::kTokenTypeEToken);
  }
  // Neither a served model nor a registered module (a file name is not a registered name).
  for (const char* model : {"not-registered", "crashing.module", "libsofthsm2.so", "../desk-token"}) {
    SCOPED_TRACE(model);
    const Answer answer = Send("LoadLib", {{"model", model}});
    EXPECT_EQ(answer.status, 501);
    EXPECT_FALSE(service->session.libLoaded());
  }
  // A path the settings give the registered name wins over the registry's.
  Drop();
  DeploymentSettings settings;
  settings.modules = {{"DESK-TOKEN", "/nonexistent/kesto/desk.so"}};
  service = std::make_unique<ActionHarness>(settings, &host);
  const Answer answer = Send("LoadLib", {{"model", "desk-token"}});
  EXPECT_EQ(answer.code(), "0x500");
  EXPECT_NE(answer.message().find("/nonexistent/kesto/desk.so"), std::string::npos) << answer.message();
}

TEST_F(LibraryActions, LoadLibFindsSoftHsmUnderTheNameDebianRegistersItWith) {
  const Answer answer = Send("LoadLib", {{"model", "softhsm2"}});
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.code(), "0") << answer.message();
  EXPECT_EQ(answer.body.at("result").at("tokenHW"), ReadIdentityWithTool().hardware);
}

// ---- no token present: the replug dialog ------------------------------------------------------

class LoadLibWithoutToken : public LibraryActions {
 protected:
  void SetUp() override {
    UseModule(FaultModulePath());
    fault.SetSlots("0");
  }
  // A step that checks the dialog asks for the token to be inserted, then runs `then`.
  static ScriptedDialogHost::Step OnReplug(std::function<void(ReplugTokenWindowController&)> then) {
    return [then](TokenWindowController& controller) {
      auto& dialog = dynamic_cast<ReplugTokenWindowController&>(controller);
      EXPECT_EQ(dialog.tokenEvent.load(), TokenEventWaitInsert);
      then(dialog);
    };
  }
  FaultSession fault;
};

TEST_F(LoadLibWithoutToken, CancelAndTimeOutOfTheReplugDialogAreReported) {
  const struct {
    const char* name;
    std::function<void(ReplugTokenWindowController&)> user;
    const char* code;
  } cases[] = {
      {"cancelled", [](ReplugTokenWindowController& d) { d.doCancel(); }, "0x1"},
      {"time is up",
       [](ReplugTokenWindowController& d) {
         d.RemainingSec.store(ReplugTokenWindowController::kReplugTimeoutMs - 100);
         d.countdownTick();
       },
       "0x502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.shown.clear();
    host.Then(OnReplug(c.user));
    const Answer answer = LoadETokenModule();
    EXPECT_EQ(answer.code(), c.code);
    EXPECT_FALSE(answer.body.contains("result"));
    EXPECT_EQ(host.shown, std::vector<std::string>{"ReplugTokenWindow"});
    EXPECT_FALSE(service->session.libLoaded());
    EXPECT_TRUE(service->session.replugRequested());
  }
}

TEST_F(LoadLibWithoutToken, TokenInsertedWhileTheDialogIsOpenIsLoaded) {
  host.Then(OnReplug([this](ReplugTokenWindowController& d) {
    fault.SetSlots("");  // the token is plugged in
    EXPECT_TRUE(WaitUntil([&] { return d.tokenEvent.load() == TokenEventBack; })) << "the watcher saw the token";
  }));
  const Answer answer = LoadETokenModule();
  EXPECT_EQ(answer.code(), "0");
  EXPECT_EQ(answer.body.at("result").at("tokenHW"), ReadIdentityWithTool().hardware);
  EXPECT_TRUE(service->session.libLoaded());
  EXPECT_FALSE(service->session.replugRequested());
}

TEST_F(LoadLibWithoutToken, DialogClosedWithoutATokenIsNotASuccess) {
  // No display (or the window closed by other means): the token is still missing.
  service->actions.SetDialogs(nullptr);
  const Answer answer = LoadETokenModule();
  EXPECT_EQ(answer.code(), "0xE0");
  EXPECT_FALSE(answer.body.contains("result"));
  EXPECT_FALSE(service->session.libLoaded());
}

// ---- over the endpoint ------------------------------------------------------------------------

TEST(LibraryActionsEndpoint, LoadLibAndCheckPasswordOverHttp) {
  const std::filesystem::path resources = SharedCertificateSet();
  ASSERT_FALSE(resources.empty());
  const std::string& pin = SharedSoftHsmToken().UserPin();
  ServiceOptions options;
  options.settings.modules = {{"eToken", kSoftHsmModule}};
  options.files = CertificatePathsIn(resources);
  options.ports = FreePorts(3);
  options.actions = DefaultActionTable();
  ServiceThread thread;
  const int port = thread.Start(options);
  ASSERT_NE(port, 0);
  const std::string ca = (resources / "KestoRootCA.cer").string();

  auto post = [&](const nlohmann::json& request) { return Exchange(port, PostRequest(request.dump()), ca); };
  auto missing = post({{"action", "LoadLib"}, {"data", nlohmann::json::object()}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);

  auto loaded = post({{"action", "LoadLib"}, {"data", {{"model", "eToken"}}}});
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->status, 200);
  const auto envelope = nlohmann::json::parse(loaded->body);
  EXPECT_EQ(envelope.at("error_code"), "0");
  EXPECT_TRUE(envelope.at("result").contains("tokenModel"));

  auto login = post({{"action", "CheckPassword"}, {"data", {{"password", pin}}}});
  ASSERT_TRUE(login);
  EXPECT_EQ(nlohmann::json::parse(login->body), (nlohmann::json{{"action", "CheckPassword"}, {"error_code", "0"}}));

  auto close = post({{"action", "Close"}});
  ASSERT_TRUE(close);
  EXPECT_EQ(nlohmann::json::parse(close->body).at("error_code"), "0");
}

}  // namespace
}  // namespace kx::test
