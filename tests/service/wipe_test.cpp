// Secrets of a request in freed memory. This program replaces the global operator new and delete:
// every block that C++ code frees on a thread other than the test's own is searched for the
// secret just before it is freed. The service thread's blocks are the endpoint's request state,
// the parsed request, the handler's parameters and whatever the parser and the standard library
// allocate for them; the TLS and server libraries allocate through malloc and are not probed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "actions/ActionTable.h"
#include "actions/LanguageActions.h"
#include "service/OrbWebSocket.h"
#include "service/RequestIntake.h"
#include "service/ServiceThread.h"
#include "tests/support/EndpointFixture.h"
#include "tests/support/FreedBlockProbe.h"
#include "tests/support/HttpClient.h"

namespace {

constexpr char kSecret[] = "S3CRETPIN-PROBE-0123456789";  // longer than any short-string buffer
std::atomic<int> gHits{0};

void Probe(const void* block, std::size_t size) noexcept {
  if (memmem(block, size, kSecret, sizeof kSecret - 1) != nullptr) gHits.fetch_add(1);
}

}  // namespace

namespace kx::test {
namespace {

// Rows that hand the request's values to a handler the way the token actions do (by "data", by
// "data" when present, and as the sign actions' object of options), with a handler that keeps
// nothing: SetLanguage, which refuses the unknown language "zz" without switching.
const ActionEntry kRows[] = {
    {"ProbeData", DataRule::Required, &action_set_language},
    {"ProbeMaybe", DataRule::PassedIfPresent, &action_set_language},
    {"ProbeSign", DataRule::SignOptions, &action_set_language},
};

TEST(SecretsInFreedMemory, NoBlockFreedByTheServiceHoldsThem) {
  ExemptThisThreadFromProbe();
  SetFreedBlockProbe(&Probe);
  const auto resources = SharedCertificateSet();
  ASSERT_FALSE(resources.empty());
  ServiceOptions options;
  options.files = CertificatePathsIn(resources);
  options.ports = FreePorts(3);
  options.actions = kRows;
  ServiceThread service;
  const int port = service.Start(std::move(options));
  ASSERT_NE(port, 0);

  const std::string secret = kSecret;
  // The parser's own token buffers are out of our reach; a longer value after the secrets
  // overwrites what they held. The body is large so that it arrives in several pieces.
  const std::string pad = std::string(300000, 'z');
  const std::string secrets = R"("pin":")" + secret + R"(","newPin":")" + secret + R"(","user_pin":")" + secret +
                              R"(","key":")" + secret + R"(","language":"zz")";
  const std::string bodies[] = {
      R"({"action":"ProbeData","data":{)" + secrets + R"(},"pad":")" + pad + "\"}",
      R"({"action":"ProbeMaybe","data":{)" + secrets + R"(},"pad":")" + pad + "\"}",
      R"({"action":"ProbeSign","serialNo":")" + secret + R"(","data":{)" + secrets + R"(},"pad":")" + pad + "\"}",
  };
  SetProbingFreedBlocks(true);
  for (const auto& body : bodies) {
    HttpConnection connection(port);
    const std::string request = PostRequest(body);
    for (std::size_t at = 0; at < request.size(); at += 50000) ASSERT_TRUE(connection.Send(request.substr(at, 50000)));
    const auto response = connection.Read();
    ASSERT_TRUE(response);
    EXPECT_NE(response->status, 0);
  }
  {
    // A body dropped part-way: the connection closes before the body is complete.
    HttpConnection connection(port);
    ASSERT_TRUE(
        connection.Send(PostRequest(R"({"action":"ProbeData","data":{"pin":")" + secret + "\"," + pad).substr(0, 1000) +
                        std::string(60000, ' ')));
    const auto answered = Exchange(port, PostRequest(R"({"action":"ProbeData","data":{"language":"zz"}})"));
    ASSERT_TRUE(answered);  // the service has read the piece meanwhile
  }
  service.Stop();  // every connection and the service's state are released on its thread
  SetProbingFreedBlocks(false);
  EXPECT_EQ(gHits.load(), 0);
}

}  // namespace
}  // namespace kx::test
