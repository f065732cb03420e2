// KestoXHRService --diagnose as a helpdesk runs it: the agent binary as a process, with a private
// home, a real headless agent, a SoftHSM token, real NSS databases (checked with certutil) and a
// certificate set made with the openssl command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/AgentProcess.h"
#include "tests/support/EndpointFixture.h"
#include "tests/support/HttpClient.h"
#include "tests/support/LockHolder.h"
#include "tests/support/SoftHsmToken.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kx::test::Shell;

constexpr const char* kPassphrase = "m7kq4vzt";
constexpr const char* kEnvironmentPin = "5647382910";  // a PIN-like value in the environment

struct Report {
  int status = -1;
  std::string out;
  long maxRssKiB = 0;  // the largest resident size of the diagnosis and its module checks
  std::chrono::steady_clock::duration took{};
};

class Diagnose : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { token = new kx::test::SoftHsmToken("Desk Token", "918273645", "12345678"); }
  static void TearDownTestSuite() {
    delete token;
    token = nullptr;
  }

  void SetUp() override {
    kx::test::MakePrivateFolders(dir.path(), {"home", "config", "runtime", "etc"});
    resources = dir.path() / "home/.local/share/KestoXHRService/resources";
    fs::create_directories(resources);
    port = kx::test::FreePorts(1).front();
    std::ofstream(dir.path() / "etc/KestoXHRService.json")
        << R"({"allowed_referer_hosts": ["127.0.0.1", "localhost", "bank.example"]})";
    WriteUserSettings(kx::test::kSoftHsmModule);
  }

  void TearDown() override { StopAgent(); }

  void WriteUserSettings(const std::string& twcaModule) {
    nlohmann::json settings = {{"modules", {{"eToken", kx::test::kSoftHsmModule}, {"TWCA", twcaModule}}}};
    std::ofstream(resources / "KestoXHRService.json") << settings.dump();
  }

  // The environment of the agent and of the diagnosis: a private home, no display.
  void ChildEnvironment() const {
    setenv("HOME", (dir.path() / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir.path() / "runtime").c_str(), 1);
    setenv("KESTO_SYSTEM_SETTINGS_DIR", (dir.path() / "etc").c_str(), 1);
    setenv("KESTO_POLICY_ROOT", (dir.path() / "policy-root").c_str(), 1);  // the browsers' managed policies
    setenv("KESTO_DEMO_PIN", kEnvironmentPin, 1);
    for (const char* name : {"XDG_DATA_HOME", "KESTO_RESOURCES", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
      unsetenv(name);
    }
  }

  void StartAgent() {
    mAgent = fork();
    if (mAgent == 0) {
      ChildEnvironment();
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
      const std::string ports = std::to_string(port);
      execl(KX_AGENT_PATH, KX_AGENT_PATH, "--headless", "--ports", ports.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_TRUE(kx::test::WaitForAgent(port)) << "the agent does not answer";
  }

  void StopAgent() { kx::test::StopProcess(mAgent); }

  // The agent with "--diagnose --ports PORT" and `extra`; with `diagnose` false, with `extra` alone.
  Report Diagnosis(std::vector<std::string> extra = {}, bool diagnose = true) {
    const auto start = std::chrono::steady_clock::now();
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);  // no process the diagnosis starts holds the report open
    const pid_t pid = fork();
    if (pid == 0) {
      ChildEnvironment();
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
      std::vector<std::string> args = {KX_AGENT_PATH};
      if (diagnose) args.insert(args.end(), {"--diagnose", "--ports", std::to_string(port)});
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(KX_AGENT_PATH, argv.data());
      _exit(127);
    }
    close(out[1]);
    Report run;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) run.out.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.maxRssKiB = usage.ru_maxrss;
    run.took = std::chrono::steady_clock::now() - start;
    return run;
  }

  // The report line of a check ("OK    name: ..."), or empty.
  static std::string Line(const std::string& report, const std::string& name) {
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.size() > 6 && line.compare(6, name.size() + 1, name + ":") == 0) return line;
    }
    return {};
  }

  fs::path NssDir() const { return dir.path() / "home/.pki/nssdb"; }

  // A fresh, empty NSS database where the shared one was: the root is not trusted there.
  void ForgetTrust() {
    fs::remove_all(NssDir());
    fs::create_directories(NssDir());
    int status = -1;
    Shell("certutil -N -d sql:" + NssDir().string() + " --empty-password 2>&1", &status);
    ASSERT_EQ(status, 0);
  }

  // A Firefox profile listed in profiles.ini, with a database that does not know the root.
  fs::path AddFirefoxProfile() {
    const fs::path root = dir.path() / "config/mozilla/firefox";
    const fs::path profile = root / "k3x.default-release";
    fs::create_directories(profile);
    std::ofstream(root / "profiles.ini")
        << "[Profile0]\nName=default-release\nIsRelative=1\nPath=k3x.default-release\n";
    int status = -1;
    Shell("certutil -N -d sql:" + profile.string() + " --empty-password 2>&1", &status);
    EXPECT_EQ(status, 0);
    return profile;
  }

  // Replaces the certificate set with one whose server certificate ends in `days` days (root with
  // name constraints, as the agent makes it), with the openssl command line.
  void WriteSetEndingIn(int days) {
    const std::string script =
        "set -e; cd '" + resources.string() +
        "'; "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out KestoRootCA.cer "
        "-subj /CN=KestoTestRoot -days 3650 -addext basicConstraints=critical,CA:true "
        "-addext keyUsage=critical,keyCertSign,cRLSign "
        "-addext 'nameConstraints=critical,permitted;IP:127.0.0.1/255.255.255.255,permitted;DNS:localhost'; "
        "openssl x509 -in KestoRootCA.cer -outform DER -out KestoRootCA.der; "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr -subj "
        "/CN=127.0.0.1; "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > ext; "
        "openssl x509 -req -in server.csr -CA KestoRootCA.cer -CAkey ca.key -CAcreateserial -days " +
        std::to_string(days) +
        " -extfile ext -out KestoXHRServer.cer; "
        "openssl pkey -in server.key -aes256 -passout pass:" +
        kPassphrase +
        " -out KestoXHRServer.key; "
        "rm -f ca.key server.key server.csr ext KestoRootCA.srl";
    int status = -1;
    const std::string out = Shell("sh -c \"" + script + "\" 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
  }

  static kx::test::SoftHsmToken* token;
  kx::test::TempDir dir;
  fs::path resources;
  int port = 0;

 private:
  pid_t mAgent = -1;
};

kx::test::SoftHsmToken* Diagnose::token = nullptr;

TEST_F(Diagnose, GoodSetupPassesEveryCheckAndShowsWhereEachSettingCameFrom) {
  StartAgent();
  const Report run = Diagnosis();
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out.find("FAIL"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("All checks passed."), std::string::npos) << run.out;
  EXPECT_NE(Line(run.out, "agent").find("running on port " + std::to_string(port)), std::string::npos) << run.out;
  EXPECT_NE(Line(run.out, "root certificate").find("IP:127.0.0.1, IP:::1, DNS:localhost (critical)"), std::string::npos)
      << run.out;
  EXPECT_NE(Line(run.out, "trust shared NSS database").find("trusted (\"C,,\")"), std::string::npos) << run.out;
  const std::string eToken = Line(run.out, "module eToken");
  EXPECT_NE(eToken.find("loads; SoftHSM library 2."), std::string::npos) << run.out;
  EXPECT_NE(eToken.find("\"Desk Token\""), std::string::npos) << run.out;
  // The modules Debian registered with p11-kit (softhsm2 comes with the softhsm2 package), each
  // with the tokens it sees.
  EXPECT_NE(Line(run.out, "module registry").find(" softhsm2"), std::string::npos) << run.out;
  const std::string registered = Line(run.out, "registered module softhsm2");
  EXPECT_NE(registered.find("loads; SoftHSM library 2."), std::string::npos) << run.out;
  EXPECT_NE(registered.find("\"Desk Token\""), std::string::npos) << run.out;
  EXPECT_NE(
      Line(run.out, "setting allowed_referer_hosts")
          .find("[127.0.0.1, localhost, bank.example] from " + (dir.path() / "etc/KestoXHRService.json").string()),
      std::string::npos)
      << run.out;
  EXPECT_NE(Line(run.out, "setting modules.eToken").find("from " + (resources / "KestoXHRService.json").string()),
            std::string::npos)
      << run.out;
  EXPECT_NE(Line(run.out, "setting key_passphrase").find("(not shown) from built-in"), std::string::npos) << run.out;

  // The JSON form holds the same checks with the same outcome, and the facts behind them.
  const Report json = Diagnosis({"--json"});
  EXPECT_EQ(json.status, 0);
  const auto report = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << json.out;
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["version"], "1.0.0");
  std::size_t lines = 0;
  for (const auto& check : report["checks"]) {
    const std::string name = check["name"];
    const std::string line = Line(run.out, name);
    ASSERT_FALSE(line.empty()) << name;
    const std::string word = line.substr(0, 4);
    EXPECT_EQ(check["status"], word == "OK  "   ? "ok"
                               : word == "INFO" ? "info"
                               : word == "WARN" ? "warn"
                                                : "fail")
        << name;
    ++lines;
    if (name == "agent") {
      EXPECT_EQ(check["facts"]["port"], port);
    }
    if (name == "module eToken") {
      EXPECT_EQ(check["facts"]["manufacturer"], "SoftHSM");
      EXPECT_EQ(check["facts"]["slots"][0]["label"], "Desk Token");
    }
    if (name == "server certificate") {
      EXPECT_GT(check["facts"]["days_left"].get<int>(), 700);
    }
    if (name == "trust shared NSS database") {
      EXPECT_EQ(check["facts"]["state"], "trusted");
    }
  }
  EXPECT_GE(lines, 10u);

  // No pass phrase or PIN reaches the output.
  for (const Report* r : {&run, &json}) {
    for (const std::string& secret :
         {std::string(kPassphrase), token->UserPin(), token->SoPin(), std::string(kEnvironmentPin)}) {
      EXPECT_EQ(r->out.find(secret), std::string::npos) << secret;
    }
  }
}

TEST_F(Diagnose, EachBrokenSetupExitsOneAndNamesTheProblem) {
  struct Broken {
    const char* what;
    std::function<void()> breakIt;  // runs with the agent set up and running
    bool agentRuns;
    const char* check;
    const char* reason;
  };
  const std::string missingModule = (dir.path() / "nowhere/libTWCAPKCS11.so").string();
  std::unique_ptr<kx::test::LockHolder> firefoxRuns;
  const Broken cases[] = {
      {"a missing module file", [&] { WriteUserSettings(missingModule); }, true, "module TWCA", "no such file"},
      {"a module that crashes in C_Initialize", [this] { WriteUserSettings(KX_CRASH_MODULE_PATH); }, true,
       "module TWCA", "the module crashed in C_Initialize (SIGSEGV)"},
      {"an untrusted root", [this] { ForgetTrust(); }, true, "trust shared NSS database",
       "the root is not in the database"},
      // Made while the agent runs and held by a running Firefox: the agent waits for Firefox to end
      // before it trusts the root there.
      {"a root untrusted in a Firefox profile",
       [&] { firefoxRuns = std::make_unique<kx::test::LockHolder>(AddFirefoxProfile() / ".parentlock"); }, true,
       "trust Firefox profile default-release", "the root is not in the database"},
      {"a certificate set that ends in 10 days", [this] { WriteSetEndingIn(10); }, true, "server certificate",
       "(10 days left); ends within the 30-day renewal limit"},
      // The start-up renews a set ending within 30 days from now: the last of those days counts.
      {"a certificate set that ends in 30 days", [this] { WriteSetEndingIn(30); }, true, "server certificate",
       "(30 days left); ends within the 30-day renewal limit"},
      // The start-up takes what is no regular file for a missing one and makes a new set.
      {"a folder where the server key belongs",
       [this] {
         fs::remove(resources / "KestoXHRServer.key");
         fs::create_directory(resources / "KestoXHRServer.key");
       },
       true, "certificate files", ": KestoXHRServer.key"},
      // It names the module the agent loads: one that others may change is not read, and said so.
      {"a settings file others may write",
       [this] { fs::permissions(resources / "KestoXHRService.json", static_cast<fs::perms>(0664)); }, true,
       "settings files", "KestoXHRService.json is not read: others than its owner may write it (mode 0664)"},
      {"an agent not running", [] {}, false, "agent", "no agent is running for this user"},
  };
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    fs::remove_all(dir.path() / "home");
    fs::remove_all(dir.path() / "config");
    SetUp();
    StartAgent();
    c.breakIt();
    if (!c.agentRuns) StopAgent();
    const Report run = Diagnosis();
    EXPECT_EQ(run.status, 1) << run.out;
    const std::string line = Line(run.out, c.check);
    EXPECT_EQ(line.rfind("FAIL", 0), 0u) << run.out;
    EXPECT_NE(line.find(c.reason), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Some checks failed."), std::string::npos);
    // The diagnosis goes on after a crashing module: the later checks are still there.
    EXPECT_FALSE(Line(run.out, "module TWCA").empty()) << run.out;
    StopAgent();
    firefoxRuns.reset();
  }
}

TEST_F(Diagnose, AMisbehavingModuleIsThatModulesFailureOrIsIgnoredAndTheReportStillComes) {
  struct Misbehaviour {
    const char* fault;  // KX_TEST_MODULE_FAULT, see MisbehavingModule.cpp
    const char* word;   // the start of the module's line
    const char* detail;
  };
  const char* answers = "loads; Kesto Test library 1.0; no slot with a token";
  const Misbehaviour cases[] = {
      {"stdout-result", "OK", answers},
      {"report-result", "FAIL", "the module check gave a broken answer (\"manufacturer\" is not a string)"},
      {"stdout-flood", "OK", answers},
      {"report-flood", "FAIL", "the module check answered more than 1048576 bytes (in C_Initialize)"},
      {"fork-helper", "OK", answers},
  };
  WriteUserSettings(KX_MISBEHAVING_MODULE_PATH);
  for (const Misbehaviour& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_EQ(setenv("KX_TEST_MODULE_FAULT", c.fault, 1), 0);
    const Report run = Diagnosis();
    unsetenv("KX_TEST_MODULE_FAULT");
    // The whole report (no agent runs: exit status 1), the module's own line, the other module's.
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("Some checks failed."), std::string::npos) << run.out;
    const std::string line = Line(run.out, "module TWCA");
    EXPECT_EQ(line.rfind(c.word, 0), 0u) << run.out;
    EXPECT_NE(line.find(c.detail), std::string::npos) << run.out;
    EXPECT_NE(Line(run.out, "module eToken").find("loads; SoftHSM library"), std::string::npos) << run.out;
    // Memory stays well below the 512 MiB a flooding module writes (room left for a sanitizer
    // build), and the diagnosis waits neither for the helper process (25 s) nor for the module
    // check's time-out (20 s).
    EXPECT_LT(run.maxRssKiB, 256 * 1024) << "KiB";
    EXPECT_LT(run.took, 10s);
  }
}

// The font check follows the language the agent starts in (the desktop's, or the choice stored in
// the user's settings): with the system's fonts (fonts-wqy-microhei comes with the test set-up) it
// names a font fontconfig lists for Chinese; pointed at a folder of DejaVu fonts alone it warns,
// and the warning fails nothing.
TEST_F(Diagnose, ChineseWithoutAFontThatCoversItWarnsAndFailsNothing) {
  const fs::path plainFonts = dir.path() / "fonts-without-chinese.conf";
  std::ofstream(plainFonts) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                               "<fontconfig><dir>/usr/share/fonts/truetype/dejavu</dir><cachedir>"
                            << (dir.path() / "fontconfig-cache").string() << "</cachedir></fontconfig>\n";
  const fs::path userSettings = dir.path() / "config/KestoXHRService/KestoXHRService.ini";
  struct Case {
    const char* language;  // LANGUAGE of the desktop
    const char* stored;    // the stored language choice, or null
    bool chineseFonts;     // the system's fonts, or DejaVu alone
    const char* check;     // the name of the check
    const char* word;      // the start of its line
    const char* detail;
  };
  const Case cases[] = {
      {"zh_TW", nullptr, true, "font for zh-Hant", "OK", "Chinese (fontconfig :lang=zh-tw), e.g. "},
      {"zh_TW", nullptr, false, "font for zh-Hant", "WARN",
       "no installed font covers Chinese (fontconfig :lang=zh-tw): every text of the dialogs and the tray menu "
       "draws as boxes; install fonts-noto-cjk or fonts-wqy-microhei"},
      {"zh_CN", nullptr, true, "font for zh-Hans", "OK", "Chinese (fontconfig :lang=zh-cn), e.g. "},
      {"zh_CN", nullptr, false, "font for zh-Hans", "WARN",
       "no installed font covers Chinese (fontconfig :lang=zh-cn)"},
      {"en_US", "zh-Hant", false, "font for zh-Hant", "WARN", "no installed font covers Chinese"},
      {"en_US", nullptr, false, "font for en", "INFO", "the agent speaks en; no extra font is needed"},
  };
  StartAgent();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + (c.chineseFonts ? " with" : " without") + " Chinese fonts");
    fs::remove(userSettings);
    if (c.stored != nullptr) {
      fs::create_directories(userSettings.parent_path());
      std::ofstream(userSettings) << "[General]\nAppleLanguages=" << c.stored << "\n";
    }
    setenv("LANGUAGE", c.language, 1);
    if (!c.chineseFonts) setenv("FONTCONFIG_FILE", plainFonts.c_str(), 1);
    const Report run = Diagnosis();
    const Report json = Diagnosis({"--json"});
    // What fontconfig's own tool lists under the same environment.
    const std::string listed = Shell("fc-list :lang=zh-tw family 2>/dev/null | sort");
    unsetenv("LANGUAGE");
    unsetenv("FONTCONFIG_FILE");
    EXPECT_EQ(run.status, 0) << run.out;
    const std::string line = Line(run.out, c.check);
    EXPECT_EQ(line.rfind(c.word, 0), 0u) << run.out;
    EXPECT_NE(line.find(c.detail), std::string::npos) << line;
    const auto report = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << json.out;
    EXPECT_EQ(report["ok"], true);
    for (const auto& check : report["checks"]) {
      if (check["name"] != c.check) continue;
      const std::string word = c.word;
      EXPECT_EQ(check["status"], word == "OK" ? "ok" : word == "WARN" ? "warn" : "info");
      if (c.chineseFonts) {
        // Each family the check names is one fc-list names (fc-list joins a font's names with commas).
        ASSERT_FALSE(check["facts"]["families"].empty());
        for (const auto& family : check["facts"]["families"])
          EXPECT_NE(listed.find(family.get<std::string>()), std::string::npos) << listed;
      }
    }
    if (c.chineseFonts) {
      EXPECT_NE(listed.find("WenQuanYi Micro Hei"), std::string::npos) << "fonts-wqy-microhei is not installed";
    } else {
      EXPECT_EQ(listed, "");
    }
  }
}

TEST_F(Diagnose, AModelNamedInTwoLetterCasesIsListedOnceWithTheLaterFilesModule) {
  struct Spelling {
    const char* system;  // the model name in the system-wide file
    const char* user;    // in the user's file
  };
  const std::string missing = (dir.path() / "nowhere/libeToken.so").string();
  const std::string userFile = (resources / "KestoXHRService.json").string();
  for (const Spelling c : {Spelling{"eToken", "etoken"}, Spelling{"etoken", "eToken"}}) {
    SCOPED_TRACE(std::string(c.system) + " then " + c.user);
    std::ofstream(dir.path() / "etc/KestoXHRService.json") << nlohmann::json{{"modules", {{c.system, missing}}}}.dump();
    std::ofstream(userFile) << nlohmann::json{{"modules", {{c.user, kx::test::kSoftHsmModule}}}}.dump();
    const Report run = Diagnosis({"--json"});
    const auto report = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << run.out;
    std::vector<nlohmann::json> settings;
    nlohmann::json module;
    for (const auto& check : report["checks"]) {
      const std::string name = check["name"];
      if (name.rfind("setting modules.", 0) == 0) settings.push_back(check);
      if (name == "module eToken") module = check;
    }
    EXPECT_EQ(settings.size(), 1u) << run.out;
    if (!settings.empty()) {
      EXPECT_EQ(settings[0]["name"], std::string("setting modules.") + c.user);
      EXPECT_EQ(settings[0]["facts"]["value"], std::string(kx::test::kSoftHsmModule));
      EXPECT_EQ(settings[0]["facts"]["from"], userFile);
    }
    EXPECT_EQ(module["status"], "ok") << run.out;
    EXPECT_EQ(module["facts"]["path"], std::string(kx::test::kSoftHsmModule));
  }
}

// A system file that locks members and pins a module: the report names the user file's ignored
// value and the file that locked it, and shows the pin's check (a changed file fails).
TEST_F(Diagnose, LockedMembersAndPinnedModulesAreShown) {
  const std::string systemFile = (dir.path() / "etc/KestoXHRService.json").string();
  const std::string userFile = (resources / "KestoXHRService.json").string();
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed" : "as pinned");
    std::string pin(64, 'a');
    if (!changed) {
      // sha256sum's view of the module.
      const std::string sum = (dir.path() / "sum").string();
      ASSERT_EQ(std::system(("sha256sum " + std::string(kx::test::kSoftHsmModule) + " > " + sum).c_str()), 0);
      std::ifstream(sum) >> pin;
    }
    std::ofstream(systemFile) << nlohmann::json{{"locked", {"allowed_referer_hosts", "modules"}},
                                                {"allowed_referer_hosts", {"127.0.0.1", "localhost"}},
                                                {"modules",
                                                 {{"eToken", {{"path", kx::test::kSoftHsmModule}, {"sha256", pin}}}}}}
                                     .dump();
    std::ofstream(userFile) << R"({"allowed_referer_hosts": ["evil.example"]})";
    const Report run = Diagnosis({"--json"});
    const auto report = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << run.out;
    nlohmann::json pinned;
    nlohmann::json ignored;
    for (const auto& check : report["checks"]) {
      if (check["name"] == "setting modules.eToken") pinned = check;
      if (check["name"] == "setting ignored") ignored = check;
    }
    EXPECT_EQ(pinned["status"], changed ? "fail" : "ok") << run.out;
    EXPECT_EQ(pinned["facts"]["matches"], !changed);
    EXPECT_EQ(ignored["facts"]["ignored"], "allowed_referer_hosts in " + userFile) << run.out;
    EXPECT_EQ(ignored["facts"]["locked_by"], systemFile);
  }
}

// --write-browser-policies writes Chromium's and Firefox's managed policies for the allowed hosts
// (this computer's left out); installed where the browsers read them, the diagnosis finds every
// page covered, and names a page a policy leaves out.
TEST_F(Diagnose, BrowserPoliciesAreWrittenForTheAllowedHostsAndChecked) {
  std::ofstream(dir.path() / "etc/KestoXHRService.json")
      << R"({"allowed_referer_hosts": ["127.0.0.1", "localhost", "[::1]", "Bank.example", "http://intranet.example"]})";
  const fs::path out = dir.path() / "policies";
  const Report written = Diagnosis({"--write-browser-policies", out.string()}, false);
  ASSERT_EQ(written.status, 0) << written.out;
  EXPECT_NE(written.out.find("/etc/chromium/policies/managed/"), std::string::npos) << written.out;
  const auto read = [](const fs::path& file) {
    std::ifstream in(file);
    return nlohmann::json::parse(in, nullptr, false);
  };
  const nlohmann::json patterns = {"https://bank.example", "http://intranet.example", "https://intranet.example"};
  EXPECT_EQ(
      read(out / "chromium/kestoxhrservice.json"),
      (nlohmann::json{{"LoopbackNetworkAllowedForUrls", patterns}, {"LocalNetworkAccessAllowedForUrls", patterns}}));
  const nlohmann::json firefox = read(out / "firefox/policies.json");
  EXPECT_EQ(firefox,
            nlohmann::json::parse(
                R"({"policies": {"LocalNetworkAccess": {"SkipDomains": ["bank.example", "intranet.example"]}}})"));
  // Against the schema the installed Firefox checks policies with, where there is one.
  const fs::path schema = dir.path() / "policies-schema.json";
  if (std::system(("unzip -p /usr/lib/firefox-esr/browser/omni.ja modules/policies/policies-schema.json > " +
                   schema.string() + " 2>/dev/null")
                      .c_str()) == 0) {
    const nlohmann::json properties = read(schema)["properties"]["LocalNetworkAccess"]["properties"];
    ASSERT_TRUE(properties.is_object()) << "this Firefox has no LocalNetworkAccess policy";
    for (const auto& [name, value] : firefox["policies"]["LocalNetworkAccess"].items()) {
      ASSERT_TRUE(properties.contains(name)) << name;
      EXPECT_EQ(properties[name]["type"], "array") << name;
      EXPECT_EQ(properties[name]["items"]["type"], "string") << name;
    }
  }

  // Installed where the browsers read them: every page covered.
  const fs::path root = dir.path() / "policy-root";
  fs::create_directories(root / "etc/chromium/policies/managed");
  fs::create_directories(root / "etc/firefox/policies");
  fs::copy_file(out / "chromium/kestoxhrservice.json", root / "etc/chromium/policies/managed/kestoxhrservice.json");
  fs::copy_file(out / "firefox/policies.json", root / "etc/firefox/policies/policies.json");
  const auto checksOf = [this] {
    std::map<std::string, nlohmann::json> checks;
    const nlohmann::json report = nlohmann::json::parse(Diagnosis({"--json"}).out, nullptr, false);
    for (const auto& check : report["checks"]) checks[check["name"]] = check;
    return checks;
  };
  auto checks = checksOf();
  EXPECT_EQ(checks["browser policy chromium"]["status"], "ok") << checks["browser policy chromium"].dump();
  EXPECT_EQ(checks["browser policy firefox"]["status"], "ok") << checks["browser policy firefox"].dump();

  // A policy of the administrator's own that covers the bank by a wildcard and leaves the intranet out.
  std::ofstream(root / "etc/chromium/policies/managed/kestoxhrservice.json")
      << R"({"LoopbackNetworkAllowedForUrls": ["[*.]bank.example", "https://intranet.example:8443"]})";
  checks = checksOf();
  EXPECT_EQ(checks["browser policy chromium"]["status"], "warn");
  EXPECT_EQ(checks["browser policy chromium"]["facts"]["covered"], nlohmann::json({"https://bank.example"}));
  EXPECT_EQ(checks["browser policy chromium"]["facts"]["not_covered"],
            nlohmann::json({"http://intranet.example", "https://intranet.example"}));
}

// --forget undoes what the agent set up for the user: its root in the shared NSS database and in
// a Firefox profile (checked with certutil), the autostart entry, the certificate set and key and
// its own settings; the deployment's settings file stays. Refused while the agent runs.
TEST_F(Diagnose, ForgetRemovesWhatTheAgentSetUpForTheUser) {
  const fs::path profile = AddFirefoxProfile();
  StartAgent();  // makes the set and trusts its root in both databases
  const Report refused = Diagnosis({"--forget"}, false);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("The agent is running"), std::string::npos) << refused.out;
  StopAgent();
  for (const fs::path& db : {NssDir(), profile}) {
    ASSERT_NE(Shell("certutil -L -d sql:" + db.string() + " 2>&1").find("C,,"), std::string::npos) << db;
  }
  const fs::path autostart = dir.path() / "config/autostart/KestoXHRService.desktop";
  const fs::path own = dir.path() / "config/KestoXHRService/KestoXHRService.ini";
  fs::create_directories(autostart.parent_path());
  fs::create_directories(own.parent_path());
  std::ofstream(autostart) << "[Desktop Entry]\nType=Application\nExec=/usr/bin/KestoXHRService\n";
  std::ofstream(own) << "[General]\nlanguage=en\n";

  const Report forgot = Diagnosis({"--forget"}, false);
  EXPECT_EQ(forgot.status, 0) << forgot.out;
  EXPECT_NE(forgot.out.find("removed  the agent's root from the shared NSS database"), std::string::npos) << forgot.out;
  EXPECT_NE(forgot.out.find("removed  the agent's root from the Firefox profile"), std::string::npos) << forgot.out;
  for (const fs::path& db : {NssDir(), profile}) {
    const std::string listed = Shell("certutil -L -d sql:" + db.string() + " 2>&1");
    EXPECT_EQ(listed.find("C,,"), std::string::npos) << db << "\n" << listed;
  }
  for (const fs::path& gone : {autostart, own, resources / "KestoRootCA.der", resources / "KestoRootCA.cer",
                               resources / "KestoXHRServer.cer", resources / "KestoXHRServer.key"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(resources / "KestoXHRService.json"));
  // Once more: nothing left to do.
  const Report again = Diagnosis({"--forget"}, false);
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(again.out.find("removed"), std::string::npos) << again.out;
}

// The diagnosis makes nothing in the user's home: every module check runs with a home of its own
// (the TPM module makes ~/.tpm2_pkcs11 on its first load elsewhere).
TEST_F(Diagnose, TheDiagnosisMakesNoFileInTheHome) {
  StartAgent();
  StopAgent();
  const auto listing = [this] {
    std::vector<std::string> paths;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path() / "home", ec))
      paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  const std::vector<std::string> before = listing();
  Diagnosis();
  EXPECT_EQ(listing(), before);
  EXPECT_FALSE(fs::exists(dir.path() / "home/.tpm2_pkcs11"));
}

TEST_F(Diagnose, FixRenewsTheEndingSetAndTrustsTheRootAgain) {
  StartAgent();
  StopAgent();
  WriteSetEndingIn(10);
  ForgetTrust();
  const fs::path profile = AddFirefoxProfile();
  ASSERT_EQ(Diagnosis().status, 1);

  const Report fix = Diagnosis({"--fix"});
  EXPECT_NE(fix.out.find("FIXED root trusted in " + NssDir().string()), std::string::npos) << fix.out;
  EXPECT_NE(fix.out.find("FIXED root trusted in " + profile.string()), std::string::npos) << fix.out;
  EXPECT_NE(fix.out.find("FIXED certificate set"), std::string::npos) << fix.out;

  // Checked with the tools themselves: a server certificate good for more than 30 days, issued by
  // the root, and the root trusted "C,," in both databases.
  int status = -1;
  Shell("openssl x509 -checkend 2592000 -noout -in '" + (resources / "KestoXHRServer.cer").string() + "'", &status);
  EXPECT_EQ(status, 0);
  const std::string verify = Shell("openssl verify -CAfile '" + (resources / "KestoRootCA.cer").string() + "' '" +
                                   (resources / "KestoXHRServer.cer").string() + "' 2>&1");
  EXPECT_NE(verify.find(": OK"), std::string::npos) << verify;
  for (const fs::path& db : {NssDir(), profile}) {
    const std::string listed = Shell("certutil -L -d sql:" + db.string() + " 2>&1");
    EXPECT_NE(listed.find("C,,"), std::string::npos) << db << "\n" << listed;
  }

  // The agent serves the new set from its next start; then everything passes.
  StartAgent();
  const Report after = Diagnosis();
  EXPECT_EQ(after.status, 0) << after.out;
  EXPECT_EQ(after.out.find("FAIL"), std::string::npos) << after.out;
}

// --fix trusts the root as the start-up does: a Firefox profile that a running Firefox holds is left
// alone until Firefox has ended.
TEST_F(Diagnose, FixLeavesAFirefoxProfileInUseAloneUntilFirefoxEnds) {
  StartAgent();
  StopAgent();
  ForgetTrust();
  const fs::path profile = AddFirefoxProfile();
  std::optional<kx::test::LockHolder> firefox;
  firefox.emplace(profile / ".parentlock");
  ASSERT_TRUE(firefox->locked());

  const Report fix = Diagnosis({"--fix"});
  EXPECT_NE(fix.out.find("FIXED root trusted in " + NssDir().string()), std::string::npos) << fix.out;
  EXPECT_NE(fix.out.find("FIXED root not trusted in " + profile.string() +
                         ": Firefox uses the profile (.parentlock is locked); close Firefox and run --fix again"),
            std::string::npos)
      << fix.out;
  EXPECT_EQ(fix.out.find("FIXED root trusted in " + profile.string()), std::string::npos) << fix.out;
  EXPECT_EQ(Line(fix.out, "trust Firefox profile default-release").rfind("FAIL", 0), 0u) << fix.out;
  firefox.reset();
  const std::string untouched = Shell("certutil -L -d sql:" + profile.string() + " 2>&1");
  EXPECT_EQ(untouched.find("C,,"), std::string::npos) << untouched;

  // Firefox has ended: the next --fix trusts the root there.
  const Report again = Diagnosis({"--fix"});
  EXPECT_NE(again.out.find("FIXED root trusted in " + profile.string()), std::string::npos) << again.out;
  const std::string listed = Shell("certutil -L -d sql:" + profile.string() + " 2>&1");
  EXPECT_NE(listed.find("C,,"), std::string::npos) << listed;
}

}  // namespace
