// The certificate choice of selectCertificateByCN in a real window: the tray agent on a private
// Xvfb display serves a SoftHSM token holding three certificates of one name; a real HTTP client
// asks with "multiCerts", the second row is picked with xdotool, and the client receives that
// certificate. The screenshot of the dialog is kept in tests/app/screenshots of the build tree.
#include <openssl/evp.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/EndpointFixture.h"
#include "tests/support/HttpClient.h"
#include "tests/support/SoftHsmToken.h"
#include "tests/ui/XvfbServer.h"

using namespace std::chrono_literals;

namespace {

const std::filesystem::path kShots = KX_SCREENSHOT_DIR;

std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class CertificateChoiceOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    // The token first: the agent inherits its SOFTHSM2_CONF.
    kx::test::SoftHsmToken& token = kx::test::SharedSoftHsmToken();
    ASSERT_TRUE(token.Reset());
    kx::test::EvpPkeyPtr key(EVP_RSA_gen(2048));
    int days = 300;
    for (const char* serial : {"11", "12", "13"}) {
      kx::test::CertificateProfile profile(std::string("Chen ") + serial, serial);
      profile.notAfterDays = days += 100;
      ASSERT_TRUE(token.WriteCertificate(token.Ca().Issue(key.get(), profile), serial, "Chen"));
    }
    ASSERT_TRUE(kx::test::WriteCertificateSet(dir.path(), "m7kq4vzt"));
    std::ofstream(dir.path() / "KestoXHRService.json")
        << nlohmann::json{{"modules", {{"eToken", kx::test::kSoftHsmModule}}}}.dump();
    for (const char* sub : {"home", "config", "runtime"}) {
      std::filesystem::create_directories(dir.path() / sub);
      std::filesystem::permissions(dir.path() / sub, std::filesystem::perms::owner_all);
    }
    std::filesystem::create_directories(kShots);
    port = kx::test::FreePorts(1).front();
    mPid = fork();
    if (mPid == 0) {
      setenv("DISPLAY", xvfb.display().c_str(), 1);
      setenv("QT_QPA_PLATFORM", "xcb", 1);
      setenv("HOME", (dir.path() / "home").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (dir.path() / "runtime").c_str(), 1);
      const std::string ports = std::to_string(port);
      execl(KX_AGENT_PATH, KX_AGENT_PATH, "--no-trust", "--resources", dir.path().c_str(), "--ports", ports.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      std::this_thread::sleep_for(50ms);
      up = Post(R"({"action":"GetAPIVersion"})").is_object();
    }
    ASSERT_TRUE(up) << "the agent does not answer";
  }

  void TearDown() override {
    if (mPid > 0) {
      kill(mPid, SIGTERM);
      int status = 0;
      waitpid(mPid, &status, 0);
    }
  }

  nlohmann::json Post(const std::string& body) {
    const auto r = kx::test::Exchange(port, kx::test::PostRequest(body));
    if (!r || r->status != 200) return nullptr;
    return nlohmann::json::parse(r->body, nullptr, false);
  }

  std::string X(const std::string& arguments) { return Shell("DISPLAY=" + xvfb.display() + " " + arguments + " 2>/dev/null"); }

  kx::test::XvfbServer xvfb;
  kx::test::TempDir dir;
  int port = 0;

 private:
  pid_t mPid = -1;
};

TEST_F(CertificateChoiceOnXvfb, TheSecondRowPickedInTheDialogIsAnswered) {
  ASSERT_EQ(Post(R"({"action":"LoadLib","data":{"model":"eToken"}})").value("error_code", ""), "0");
  // The rows follow the token's order, which the inventory of GetDiffCertByCN also lists.
  const nlohmann::json listed = Post(R"({"action":"GetDiffCertByCN","data":{}})");
  ASSERT_EQ(listed.value("error_code", ""), "0") << listed.dump();
  ASSERT_EQ(listed["result"].size(), 3u);
  const std::string second = listed["result"][1];

  auto answer = std::async(std::launch::async, [this] {
    return Post(R"({"action":"selectCertificateByCN","data":{"commonName":"Chen","multiCerts":true}})");
  });
  const std::string window = X("timeout 10 xdotool search --sync --onlyvisible --name 'Select Certificate' | head -1");
  ASSERT_FALSE(window.empty()) << "no certificate window";
  X("xdotool windowfocus --sync " + window);
  std::this_thread::sleep_for(300ms);
  X("xdotool key --delay 100 Home Down");  // the first row, then the one below it
  std::this_thread::sleep_for(300ms);
  const auto shot = kShots / "agent-select-certificate-second-row.png";
  X("/usr/bin/import -window root '" + shot.string() + "'");
  EXPECT_TRUE(std::filesystem::exists(shot));
  X("xdotool key Return");

  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  const nlohmann::json chosen = answer.get();
  ASSERT_EQ(chosen.value("error_code", ""), "0") << chosen.dump();
  EXPECT_EQ(chosen["result"]["Subject"], "C=TW; CN=" + second);
  EXPECT_EQ(chosen["result"]["SerialNumber"], second.substr(5));
}

}  // namespace
