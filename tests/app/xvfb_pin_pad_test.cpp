// A reader with its own PIN pad, as the tray agent on a private Xvfb display meets it: the token
// behind the fault module reports a protected authentication path and takes 2 s to "read" the PIN
// typed on its pad. CheckPassword without a PIN shows the agent's notice, no PIN field, nobody
// types anything, the notice goes away by itself when the login returns, and the module's log
// shows a C_Login without a PIN.
#include <chrono>
#include <fstream>
#include <future>
#include <string>

#include "tests/app/AgentOnXvfb.h"
#include "tests/support/FaultModule.h"
#include "tests/support/FileContents.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class PinPadOnXvfb : public kx::test::AgentOnXvfb {
 protected:
  void PrepareResources(const std::filesystem::path& resources) override {
    ASSERT_FALSE(kx::test::SharedSoftHsmToken().UserPin().empty());  // SOFTHSM2_CONF for the agent
    std::ofstream(resources / "KestoXHRService.json")
        << json{{"modules", {{"eToken", kx::test::FaultModulePath()}}}}.dump();
    mLog = resources / "calls.log";
  }
  void ChildEnvironment() override {
    setenv(kx::test::kFaultProtectedPathVar, (kx::test::SharedSoftHsmToken().UserPin() + ",2000").c_str(), 1);
    setenv(kx::test::kFaultLogVar, mLog.c_str(), 1);
  }
  std::future<std::string> Post(const std::string& body) {
    return std::async(std::launch::async, [this, body] {
      const auto r = kx::test::Exchange(port, kx::test::PostRequest(body), {}, kx::test::kPersonTimeoutSeconds);
      if (!r || r->status != 200) return std::string("no answer");
      const json envelope = json::parse(r->body, nullptr, false);
      return envelope.is_object() ? envelope.value("error_code", std::string("no error_code")) : r->body;
    });
  }
  std::filesystem::path mLog;
};

TEST_F(PinPadOnXvfb, TheNoticeShowsWhileTheReaderTakesThePinAndGoesByItself) {
  ASSERT_EQ(Post(R"({"action":"LoadLib","data":{"model":"eToken"}})").get(), "0");
  auto login = Post(R"({"action":"CheckPassword","data":{}})");
  const std::string notice = X("timeout 10 xdotool search --sync --onlyvisible --name '^PIN pad$' | head -1");
  ASSERT_FALSE(notice.empty()) << "no PIN pad notice";
  EXPECT_TRUE(X("xdotool search --onlyvisible --name '^Token PIN$'").empty()) << "a PIN dialog asked for the PIN";
  Screenshot("agent-pin-pad-notice");
  ASSERT_EQ(login.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(login.get(), "0");
  EXPECT_TRUE(X("xdotool search --onlyvisible --name '^PIN pad$'").empty()) << "the notice stayed";
  const std::string calls = kx::test::ReadFileText(mLog);
  EXPECT_NE(calls.find("C_Login user=1 pin=none -> 0x0"), std::string::npos) << calls;
}

}  // namespace
