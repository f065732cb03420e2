// The certificate choice of selectCertificateByCN in a real window: the tray agent on a private
// Xvfb display serves a SoftHSM token holding three certificates of one name; a real HTTP client
// asks with "multiCerts", the second row is picked with xdotool, and the client receives that
// certificate. The screenshot of the dialog is kept in tests/app/screenshots of the build tree.
#include <openssl/evp.h>

#include "tests/app/AgentOnXvfb.h"

using namespace std::chrono_literals;

namespace {

class CertificateChoiceOnXvfb : public kx::test::AgentOnXvfb {
 protected:
  // The token first: the agent inherits its SOFTHSM2_CONF.
  void PrepareResources(const std::filesystem::path& resources) override {
    kx::test::SoftHsmToken& token = kx::test::SharedSoftHsmToken();
    ASSERT_TRUE(token.Reset());
    kx::test::EvpPkeyPtr key(EVP_RSA_gen(2048));
    int days = 300;
    // Three certificates of one person: each subject names the person ("CN=Chen", the name a page
    // asks for) after a common name of its own (the first, which the inventory lists).
    for (const char* serial : {"11", "12", "13"}) {
      kx::test::CertificateProfile profile(std::string("Chen ") + serial, serial);
      profile.subject = {{"C", "TW"}, {"CN", std::string("Chen ") + serial}, {"CN", "Chen"}};
      profile.notAfterDays = days += 100;
      ASSERT_TRUE(token.WriteCertificate(token.Ca().Issue(key.get(), profile), serial, "Chen"));
    }
    std::ofstream(resources / "KestoXHRService.json")
        << nlohmann::json{{"modules", {{"eToken", kx::test::kSoftHsmModule}}}}.dump();
  }

  nlohmann::json Post(const std::string& body) {
    const auto r = kx::test::Exchange(port, kx::test::PostRequest(body), {}, kx::test::kPersonTimeoutSeconds);
    if (!r || r->status != 200) return nullptr;
    return nlohmann::json::parse(r->body, nullptr, false);
  }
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
  Screenshot("agent-select-certificate-second-row");
  X("xdotool key Return");

  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  const nlohmann::json chosen = answer.get();
  ASSERT_EQ(chosen.value("error_code", ""), "0") << chosen.dump();
  EXPECT_EQ(chosen["result"]["Subject"], "C=TW; CN=" + second + "; CN=Chen");
  EXPECT_EQ(chosen["result"]["SerialNumber"], second.substr(5));
}

}  // namespace
