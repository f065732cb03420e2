// The Debian package as a user's machine gets it: its files, its control data, lintian's verdict,
// and the agent unpacked with dpkg-deb into a temporary root, started there for a new user on a
// private Xvfb display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/AgentProcess.h"
#include "tests/support/EndpointFixture.h"
#include "tests/support/FileContents.h"
#include "tests/support/HttpClient.h"
#include "tests/support/SoftHsmToken.h"
#include "tests/ui/XvfbServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kx::test::Shell;

// Takes the first match in directory order, which the standard leaves unspecified, so the folder
// should hold one such package. An empty path means no match, and callers assert on it before
// building a command from it.
fs::path PackageFile() {
  for (const auto& entry : fs::directory_iterator(KX_PACKAGE_DIR)) {
    const std::string name = entry.path().filename().string();
    // The rfind with position 0 is a starts-with test. The underscore ends the package name, so a
    // name such as kestoxhrservice-dbgsym_1.0.0_amd64.deb does not match.
    if (name.rfind("kestoxhrservice_", 0) == 0 && entry.path().extension() == ".deb") return entry.path();
  }
  return {};
}

using kx::test::ReadFileText;

TEST(DebianPackage, HoldsTheInstalledLayoutAndComputedDependencies) {
  const fs::path deb = PackageFile();
  ASSERT_FALSE(deb.empty()) << "no package in " << KX_PACKAGE_DIR;
  EXPECT_EQ(deb.filename(), "kestoxhrservice_1.0.0_amd64.deb");

  // Every file and folder of the package, by path.
  std::set<std::string> files;
  // Each listing line ends with the path, so the text after the last space is kept: "-rwxr-xr-x
  // root/root 1234 ... ./usr/bin/KestoXHRService" gives "./usr/bin/KestoXHRService". This relies
  // on paths without spaces; for a symbolic link, listed as "a -> b", only the target would be
  // kept.
  std::istringstream listing(Shell("dpkg-deb -c '" + deb.string() + "'"));
  std::string line;
  while (std::getline(listing, line)) files.insert(line.substr(line.rfind(' ') + 1));
  // The sets are compared whole, so an extra file fails the test just as a missing one does.
  // Folders carry a trailing slash, as the listing prints them.
  const std::set<std::string> expected = {
      "./etc/",
      "./etc/KestoXHRService/",
      "./etc/KestoXHRService/KestoXHRService.json",
      "./usr/",
      "./usr/bin/",
      "./usr/bin/KestoXHRService",
      "./usr/lib/",
      "./usr/lib/KestoXHRService/",
      "./usr/share/",
      "./usr/share/KestoXHRService/",
      "./usr/share/KestoXHRService/translations/",
      "./usr/share/KestoXHRService/translations/en.json",
      "./usr/share/KestoXHRService/translations/zh-Hans.json",
      "./usr/share/KestoXHRService/translations/zh-Hant.json",
      "./usr/share/applications/",
      "./usr/share/applications/KestoXHRService.desktop",
      "./usr/share/doc/",
      "./usr/share/doc/kestoxhrservice/",
      "./usr/share/doc/kestoxhrservice/changelog.gz",
      "./usr/share/doc/kestoxhrservice/copyright",
      "./usr/share/icons/",
      "./usr/share/icons/hicolor/",
      "./usr/share/icons/hicolor/scalable/",
      "./usr/share/icons/hicolor/scalable/apps/",
      "./usr/share/icons/hicolor/scalable/apps/KestoXHRService.svg",
      "./usr/share/man/",
      "./usr/share/man/man1/",
      "./usr/share/man/man1/KestoXHRService.1.gz",
  };
  EXPECT_EQ(files, expected);

  // The settings under /etc are a conffile; the libraries come from dpkg-shlibdeps.
  EXPECT_EQ(Shell("dpkg-deb -I '" + deb.string() + "' conffiles"), "/etc/KestoXHRService/KestoXHRService.json\n");
  // The names are searched with "(>=" so that a minimum version must be present, while its value
  // may vary with the build system. The Qt platform plugins have none here: Qt loads them at run
  // time, so they do not show among the libraries the binary links to.
  const std::string depends = Shell("dpkg-deb -f '" + deb.string() + "' Depends");
  for (const char* library :
       {"libc6 (>=", "libqt6widgets6 (>=", "libwebsockets17 (>=", "libssl3 (>=", "libnss3 (>=", "qt6-qpa-plugins"}) {
    EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;
  }
  EXPECT_EQ(Shell("dpkg-deb -f '" + deb.string() + "' Package"), "kestoxhrservice\n");
  // A font for the Chinese texts of the dialogs.
  EXPECT_EQ(Shell("dpkg-deb -f '" + deb.string() + "' Recommends"),
            "fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei\n");
}

TEST(DebianPackage, LintianFindsNoError) {
  const fs::path deb = PackageFile();
  ASSERT_FALSE(deb.empty());
  // Starting at -1 makes a status that was never set count as a failure.
  int status = -1;
  const std::string out = Shell("lintian --fail-on error --display-info '" + deb.string() + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  // Two searches are needed: "\nE: " finds an error on any line but the first, which has no
  // newline before it, and the next check covers an error at position 0.
  EXPECT_EQ(out.find("\nE: "), std::string::npos) << out;
  EXPECT_NE(out.rfind("E: ", 0), 0u) << out;
  std::cout << out;  // warnings and notes, for the log
}

// Every test gets its own unpacked root, user folders and port. The agent is not started by SetUp,
// so a test that only inspects files runs without a process or a display.
class UnpackedAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path deb = PackageFile();
    ASSERT_FALSE(deb.empty());
    int status = -1;
    // Extracting with -x writes the files only: it runs no maintainer scripts and registers
    // nothing with dpkg, so the machine's own packages stay untouched.
    Shell("dpkg-deb -x '" + deb.string() + "' '" + (dir.path() / "root").string() + "' 2>&1", &status);
    ASSERT_EQ(status, 0);
    kx::test::MakePrivateFolders(dir.path(), {"home", "config", "runtime"});
    port = kx::test::FreePorts(1).front();
  }

  void TearDown() override {
    // The pid stays -1 when a test never called Start. Otherwise the agent must exit by itself
    // with code 0; death by a signal fails, and WEXITSTATUS has a meaning only once WIFEXITED
    // holds.
    if (mPid > 0) {
      const int status = kx::test::StopProcess(mPid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }

  fs::path Root() const { return dir.path() / "root"; }
  // This is the XDG default below HOME, so it holds only while XDG_DATA_HOME is unset, as Start
  // arranges.
  fs::path Resources() const { return dir.path() / "home/.local/share/KestoXHRService/resources"; }

  // Starts the unpacked agent as a user starting it for the first time, on the Xvfb display.
  void Start(const std::string& display) {
    // The parent returns at once and does not learn whether exec worked, so callers must poll for
    // an answer. The environment is changed in the child alone, leaving the test process as it
    // was.
    mPid = fork();
    if (mPid == 0) {
      setenv("HOME", (dir.path() / "home").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (dir.path() / "runtime").c_str(), 1);
      setenv("KESTO_SYSTEM_SETTINGS_DIR", (Root() / "etc/KestoXHRService").c_str(), 1);
      setenv("DISPLAY", display.c_str(), 1);
      setenv("QT_QPA_PLATFORM", "xcb", 1);
      // Values inherited from the developer's session would change the result: XDG_DATA_HOME moves
      // the data folder, and LC_ALL takes precedence over LANG.
      for (const char* name : {"XDG_DATA_HOME", "KESTO_RESOURCES", "WAYLAND_DISPLAY", "LANGUAGE", "LC_ALL"}) {
        unsetenv(name);
      }
      setenv("LANG", "C.UTF-8", 1);
      const int log = open((dir.path() / "agent.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(log, STDERR_FILENO);
      const std::string agent = (Root() / "usr/bin/KestoXHRService").string();
      const std::string ports = std::to_string(port);
      execl(agent.c_str(), agent.c_str(), "--ports", ports.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process, which would otherwise run or be written twice.
      _exit(127);
    }
  }

  // Folds no answer, a status other than 200 and a body that is not a JSON object into nullopt.
  // Parsing without exceptions yields a discarded value, which is_object rejects, so the start-up
  // loop can simply try again.
  std::optional<nlohmann::json> Send(const std::string& body) {
    const auto r = kx::test::Exchange(port, kx::test::PostRequest(body), (Resources() / "KestoRootCA.cer").string());
    if (!r || r->status != 200) return std::nullopt;
    auto json = nlohmann::json::parse(r->body, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    return json;
  }

  std::string X(const std::string& display, const std::string& arguments) {
    return kx::test::OnDisplay(display, arguments);
  }

  kx::test::TempDir dir;
  int port = 0;
  std::unique_ptr<kx::test::XvfbServer> xvfb;  // outlives the agent (stopped in TearDown)

 private:
  pid_t mPid = -1;
};

TEST_F(UnpackedAgent, NoBuildTreePathIsCompiledIn) {
  const std::string binary = ReadFileText(Root() / "usr/bin/KestoXHRService");
  // A search in an empty string finds nothing, so without this check an unreadable binary would
  // pass.
  ASSERT_FALSE(binary.empty());
  EXPECT_EQ(binary.find(KX_BINARY_DIR), std::string::npos);
  EXPECT_EQ(binary.find(KX_SOURCE_DIR), std::string::npos);
}

TEST_F(UnpackedAgent, FirstStartSetsTheUserUpAndServesItsTextsFromThePrefix) {
  xvfb = std::make_unique<kx::test::XvfbServer>();
  ASSERT_FALSE(xvfb->display().empty()) << "Xvfb did not start";
  Start(xvfb->display());

  // The first start made the user's certificate set; GetAPIVersion over TLS, verified with its root.
  std::optional<nlohmann::json> version;
  // The pauses alone allow 200 x 50 ms = 10 s. The root certificate must exist before Send can
  // verify against it, and it may appear before the port answers, in which case the next round
  // retries.
  for (int i = 0; i < 200 && !version; ++i) {
    std::this_thread::sleep_for(50ms);
    if (fs::exists(Resources() / "KestoRootCA.cer")) version = Send(R"({"action":"GetAPIVersion"})");
  }
  ASSERT_TRUE(version) << ReadFileText(dir.path() / "agent.log");
  EXPECT_EQ((*version)["error_code"], "0");
  EXPECT_EQ((*version)["result"], "1.0.0");

  // ... trusted its root in the user's NSS database and registered the launch at login.
  const std::string trusted = Shell("certutil -L -d sql:" + (dir.path() / "home/.pki/nssdb").string() + " 2>&1");
  // certutil shows trust for TLS, e-mail and code signing, separated by commas; "C,," is a CA
  // trusted to issue server certificates and nothing else.
  EXPECT_NE(trusted.find("C,,"), std::string::npos) << trusted;
  EXPECT_TRUE(fs::exists(dir.path() / "config/autostart/KestoXHRService.desktop"));

  // The texts came from <root>/usr/share/KestoXHRService/translations.
  EXPECT_NE(ReadFileText(dir.path() / "agent.log")
                .find("Texts read from " + (Root() / "usr/share/KestoXHRService/translations").string()),
            std::string::npos)
      << ReadFileText(dir.path() / "agent.log");

  // After SetLanguage zh-cn the keypad opens with its Simplified Chinese title.
  const auto set = Send(R"({"action":"SetLanguage","data":{"language":"zh-cn"}})");
  ASSERT_TRUE(set);
  EXPECT_EQ((*set)["error_code"], "0");
  // The request is answered only after the keypad closes, so it waits on another thread while this
  // one operates the window.
  auto keypad = std::async(std::launch::async, [this] { return Send(R"({"action":"ShowGR"})"); });
  const std::string window =
      X(xvfb->display(), "timeout 15 xdotool search --sync --onlyvisible --name '安全键盘' | head -1");
  ASSERT_FALSE(window.empty()) << "no window titled 安全键盘";
  // A key sent without a window id goes to the window that has the focus, so the focus must have
  // arrived before Escape is sent.
  X(xvfb->display(), "xdotool windowfocus --sync " + window);
  X(xvfb->display(), "xdotool key Escape");
  ASSERT_EQ(keypad.wait_for(15s), std::future_status::ready);
  const auto answer = keypad.get();
  ASSERT_TRUE(answer);
  // Cancelling is reported in the envelope, not by the HTTP status: Send returns a value only for
  // 200.
  EXPECT_EQ((*answer)["error_code"], "0x1");
}

}  // namespace
