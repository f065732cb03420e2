// Cross-origin preflights against the real endpoint over TLS: each must get the answer that lets
// the POST follow. Chromium 156's is replayed as it was captured on this system.
#include <gtest/gtest.h>

#include "actions/ActionTable.h"
#include "service/ServiceThread.h"
#include "tests/support/EndpointFixture.h"
#include "tests/support/HttpClient.h"

namespace kx::test {
namespace {

class PreflightTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sResources = SharedCertificateSet();
    ASSERT_FALSE(sResources.empty());
  }
  int StartService() {
    ServiceOptions options;
    options.files = CertificatePathsIn(sResources);
    options.ports = FreePorts(3);
    options.actions = DefaultActionTable();
    const int port = mService.Start(options);
    EXPECT_NE(port, 0);
    return port;
  }
  std::string CaFile() const { return (sResources / "KestoRootCA.cer").string(); }

  static inline std::filesystem::path sResources;
  ServiceThread mService;
};

TEST_F(PreflightTest, EachBrowsersPreflightIsAnsweredSoThePostFollows) {
  const int port = StartService();
  struct Case {
    const char* label;
    std::string headers;  // the request's header lines after Host
  };
  const Case cases[] = {
      // Chromium 156, page on a public address with the local-network-access permission granted:
      // an ordinary preflight; the permission itself is the browser's and no header asks for it.
      {"Chromium 156, public page",
       "Connection: keep-alive\r\nAccept: */*\r\nAccess-Control-Request-Method: POST\r\n"
       "Access-Control-Request-Headers: content-type\r\nOrigin: https://www.example.com\r\n"
       "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/156.0.0.0 "
       "Safari/537.36\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: empty\r\n"
       "Referer: https://www.example.com/\r\nAccept-Encoding: gzip, deflate, br, zstd\r\nAccept-Language: "
       "en-US,en;q=0.9\r\n"},
      // Chromium releases between Private Network Access and Local Network Access asked with
      // Access-Control-Request-Private-Network and needed Access-Control-Allow-Private-Network.
      {"Private Network Access preflight",
       "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n"
       "Access-Control-Request-Private-Network: true\r\nOrigin: https://www.example.com\r\n"},
      {"a preflight in Firefox's form, page on localhost",
       "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:153.0) Gecko/20100101 Firefox/153.0\r\nAccept: */*\r\n"
       "Accept-Language: en-US,en;q=0.5\r\nAccess-Control-Request-Method: POST\r\n"
       "Access-Control-Request-Headers: content-type\r\nReferer: http://localhost:8000/\r\n"
       "Origin: http://localhost:8000\r\nConnection: keep-alive\r\nSec-Fetch-Dest: empty\r\nSec-Fetch-Mode: cors\r\n"
       "Sec-Fetch-Site: cross-site\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto response = Exchange(
        port, "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + c.headers + "\r\n", CaFile());
    ASSERT_TRUE(response);
    auto headers = response->headers;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(headers["access-control-allow-origin"], "*");
    EXPECT_EQ(headers["access-control-allow-headers"], "content-type");
    EXPECT_EQ(headers["access-control-allow-private-network"], "true");
    EXPECT_EQ(response->body, "");
  }
}

}  // namespace
}  // namespace kx::test
