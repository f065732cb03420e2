#pragma once
// The agent as a tray application on a private Xvfb display, started as a process of its own and
// talked to over HTTP; the user's part is played with xdotool. Screenshots go to KX_SCREENSHOT_DIR.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tests/support/AgentProcess.h"
#include "tests/support/EndpointFixture.h"
#include "tests/support/HttpClient.h"
#include "tests/support/SoftHsmToken.h"
#include "tests/ui/XvfbServer.h"

namespace kx::test {

using namespace std::chrono_literals;

inline const std::filesystem::path kShots = KX_SCREENSHOT_DIR;

class AgentOnXvfb : public ::testing::Test {
 protected:
  // Adds to the resources folder before the agent starts (e.g. a settings file).
  virtual void PrepareResources(const std::filesystem::path&) {}
  // Sets more of the agent's environment (runs in the child process before it starts the agent).
  virtual void ChildEnvironment() {}

  void SetUp() override {
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    ASSERT_TRUE(kx::test::WriteCertificateSet(dir.path(), "m7kq4vzt"));
    PrepareResources(dir.path());
    kx::test::MakePrivateFolders(dir.path(), {"home", "config", "runtime"});
    std::filesystem::create_directories(kShots);
    port = kx::test::FreePorts(1).front();
    state = dir.path() / "dialog-state.txt";
    mPid = fork();
    if (mPid == 0) {
      setenv("DISPLAY", xvfb.display().c_str(), 1);
      setenv("QT_QPA_PLATFORM", "xcb", 1);
      setenv("HOME", (dir.path() / "home").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (dir.path() / "runtime").c_str(), 1);
      // The keypad's keys on screen, written by a probe preloaded into the agent (KeypadProbe.cpp).
      setenv("KESTO_DIALOG_STATE_FILE", state.c_str(), 1);
      setenv("LD_PRELOAD", KX_KEYPAD_PROBE_PATH, 1);
      ChildEnvironment();
      const std::string ports = std::to_string(port);
      execl(KX_AGENT_PATH, KX_AGENT_PATH, "--no-trust", "--resources", dir.path().c_str(), "--ports", ports.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_TRUE(kx::test::WaitForAgent(port)) << "the agent does not answer";
  }

  void TearDown() override {
    if (mPid > 0) {
      const int status = StopAgent();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }

  // Sends SIGTERM to the agent and waits for it to end; returns its wait status.
  int StopAgent() { return kx::test::StopProcess(mPid); }

  std::string X(const std::string& arguments) { return kx::test::OnDisplay(xvfb.display(), arguments); }
  void Screenshot(const std::string& name) {
    X("/usr/bin/import -window root '" + (kShots / (name + ".png")).string() + "'");
    EXPECT_TRUE(std::filesystem::exists(kShots / (name + ".png"))) << name;
  }

  // The keypad state the dialog wrote: "captcha" and "keyN" -> "x,y,tag".
  std::map<std::string, std::string> ReadState() {
    std::map<std::string, std::string> values;
    for (int i = 0; i < 100; ++i) {
      std::ifstream in(state);
      std::string line;
      while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
      }
      if (values.count("captcha") && values.count("key9")) return values;
      std::this_thread::sleep_for(50ms);
    }
    return values;
  }

  std::future<std::string> Send(const std::string& body) {
    return std::async(std::launch::async, [this, body] {
      const auto r = kx::test::Exchange(port, kx::test::PostRequest(body), {}, kx::test::kPersonTimeoutSeconds);
      if (!r || r->status != 200) return std::string("no answer");
      const auto json = nlohmann::json::parse(r->body, nullptr, false);
      return json.is_object() && json.contains("error_code") ? json["error_code"].get<std::string>() : r->body;
    });
  }

  // Waits for the keypad window (title in the current language) and gives it keyboard focus.
  std::string FocusKeypad(const std::string& title) {
    const std::string window = X("timeout 10 xdotool search --sync --onlyvisible --name '" + title + "' | head -1");
    if (!window.empty()) X("xdotool windowfocus --sync " + window);
    return window;
  }

  void Click(const std::string& xyTag) {
    std::istringstream in(xyTag);
    std::string x, y;
    std::getline(in, x, ',');
    std::getline(in, y, ',');
    X("xdotool mousemove --sync " + x + " " + y + " click 1");
  }

  kx::test::XvfbServer xvfb;
  kx::test::TempDir dir;
  int port = 0;
  std::filesystem::path state;

 private:
  pid_t mPid = -1;
};

}  // namespace kx::test
