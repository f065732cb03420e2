// The endpoint on real ports, over plain HTTP and TLS, with a real client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libwebsockets.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "actions/ActionTable.h"
#include "actions/TokenSession.h"
#include "kx_version.h"
#include "service/LocalCertificates.h"
#include "service/OrbWebSocket.h"
#include "service/ServiceThread.h"
#include "tests/support/EndpointFixture.h"
#include "tests/support/HttpClient.h"
#include "ui/DialogHost.h"
#include "ui/TokenWindowController.h"

namespace kx::test {
namespace {

class EndpointTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sResources = SharedCertificateSet();
    ASSERT_FALSE(sResources.empty());
  }

  ServiceOptions Options(std::vector<int> ports) const {
    ServiceOptions options;
    options.files = CertificatePathsIn(sResources);
    options.ports = std::move(ports);
    options.actions = DefaultActionTable();
    return options;
  }
  // Starts the endpoint on fresh ports; returns its port.
  int StartService() {
    const int port = mService.Start(Options(FreePorts(3)));
    EXPECT_NE(port, 0);
    return port;
  }
  std::string CaFile() const { return (sResources / "KestoRootCA.cer").string(); }

  static std::filesystem::path sResources;
  ServiceThread mService;
};
std::filesystem::path EndpointTest::sResources;

nlohmann::json Envelope(const HttpResponse& response) { return nlohmann::json::parse(response.body); }

TEST_F(EndpointTest, AnswersGetApiVersionOverPlainHttpAndTls) {
  const int port = StartService();
  for (const std::string& ca : {std::string(), CaFile()}) {
    SCOPED_TRACE(ca.empty() ? "plain" : "tls");
    const auto response = Exchange(port, PostRequest(R"({"action":"GetAPIVersion"})"), ca);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->headers.at("content-type"), "application/json");
    EXPECT_EQ(Envelope(*response),
              (nlohmann::json{{"action", "GetAPIVersion"}, {"error_code", "0"}, {"result", KX_VERSION}}));
  }
}

TEST_F(EndpointTest, PreflightGetsTheCrossOriginHeadersAndAnEmptyBody) {
  const int port = StartService();
  const auto response =
      Exchange(port,
               "OPTIONS /any/path HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:8000\r\n"
               "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n\r\n",
               CaFile());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->headers.at("access-control-allow-origin"), "*");
  EXPECT_EQ(response->headers.at("access-control-allow-credentials"), "true");
  EXPECT_EQ(response->headers.at("access-control-allow-private-network"), "true");
  EXPECT_EQ(response->headers.at("access-control-allow-headers"), "content-type");
  EXPECT_EQ(response->headers.at("content-type"), "application/json");
  EXPECT_EQ(response->headers.at("content-length"), "0");
  EXPECT_EQ(response->body, "");
}

// Each refused request gets its status, and the same connection then serves a good one.
TEST_F(EndpointTest, RefusedRequestsLeaveTheConnectionServing) {
  const int port = StartService();
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"not JSON", PostRequest("{oops"), 422},
      {"deep nesting", PostRequest(std::string(100000, '[') + std::string(100000, ']')), 422},
      {"invalid UTF-8", PostRequest("{\"action\":\"\xc3\x28\"}"), 422},
      {"action not a string", PostRequest(R"({"action":["GetAPIVersion"]})"), 400},
      {"top level a string", PostRequest(R"("GetAPIVersion")"), 422},
      {"data missing", PostRequest(R"({"action":"Sign","serialNo":"01"})"), 400},
      {"unknown action", PostRequest(R"({"action":"Nope","data":{}})"), 501},
      {"empty body", PostRequest(""), 422},
  };
  HttpConnection connection(port, CaFile());
  ASSERT_TRUE(connection.connected());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(connection.Send(c.request));
    const auto refused = connection.Read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, c.status);
    EXPECT_EQ(refused->headers.at("content-type"), "text/html");
    EXPECT_EQ(refused->body, "<html><body><h1>" + std::to_string(c.status) + "</h1></body></html>");
    ASSERT_TRUE(connection.Send(PostRequest(R"({"action":"GetAPIVersion"})")));
    const auto served = connection.Read();
    ASSERT_TRUE(served);
    EXPECT_EQ(Envelope(*served)["error_code"], "0");
  }
}

// A dialog host whose first dialog stays until released; counts every dialog shown.
class HeldDialogHost final : public DialogHost {
 public:
  std::int32_t ShowWindowWithController(TokenWindowController& controller) override {
    controller.beginShowing();
    std::unique_lock lock(mMutex);
    ++mShown;
    mChanged.notify_all();
    if (mShown == 1) mChanged.wait(lock, [this] { return mReleased; });
    controller.setWindowEvent(WindowEventCancel);
    return controller.windowEvent();
  }
  void ShowAlert(kx::Alert /*alert*/) override {}
  bool WaitForShown(int count) {
    std::unique_lock lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mShown >= count; });
  }
  void Release() {
    const std::lock_guard lock(mMutex);
    mReleased = true;
    mChanged.notify_all();
  }
  int shown() {
    const std::lock_guard lock(mMutex);
    return mShown;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  int mShown = 0;
  bool mReleased = false;
};

// While a dialog holds one request's action, the endpoint goes on serving: another client (a page
// already connected, and a new connection) gets 503 with Retry-After and the busy envelope at once,
// and GetAPIVersion its answer; once the dialog has closed, the same request is served.
TEST_F(EndpointTest, WhileADialogIsOpenOtherRequestsAreAnsweredAtOnce) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain HTTP");
    HeldDialogHost dialogs;
    ServiceOptions options = Options(FreePorts(3));
    options.dialogs = &dialogs;
    ServiceThread service;
    const int port = service.Start(std::move(options));
    ASSERT_NE(port, 0);
    const std::string ca = tls ? CaFile() : std::string();
    HttpConnection connectedBefore(port, ca);
    ASSERT_TRUE(connectedBefore.connected());

    std::optional<HttpResponse> held;
    std::thread first([&] { held = Exchange(port, PostRequest(R"({"action":"ShowGR"})"), ca); });
    ASSERT_TRUE(dialogs.WaitForShown(1));

    HttpConnection connectedAfter(port, ca);
    for (HttpConnection* client : {&connectedBefore, &connectedAfter}) {
      const auto sent = std::chrono::steady_clock::now();
      ASSERT_TRUE(client->Send(PostRequest(R"({"action":"Sign","data":["text"],"commonName":"Demo User"})")));
      const auto busy = client->Read();
      const auto waited = std::chrono::steady_clock::now() - sent;
      ASSERT_TRUE(busy) << "no answer while the dialog is open";
      EXPECT_EQ(busy->status, 503);
      EXPECT_EQ(busy->headers.count("retry-after") ? busy->headers.at("retry-after") : "", "1");
      EXPECT_EQ(busy->headers.count("content-type") ? busy->headers.at("content-type") : "", "application/json");
      EXPECT_EQ(Envelope(*busy), nlohmann::json::parse(R"({"action":"Sign","error_code":"0x503",
                                  "error_message":"busy: another request is being served"})"));
      EXPECT_LT(waited, std::chrono::seconds(2));
      std::printf("busy answer after %lld ms\n",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));

      ASSERT_TRUE(client->Send(PostRequest(R"({"action":"GetAPIVersion"})")));
      const auto version = client->Read();
      ASSERT_TRUE(version);
      EXPECT_EQ(version->status, 200);
      EXPECT_EQ(Envelope(*version)["result"], KX_VERSION);
    }
    EXPECT_EQ(dialogs.shown(), 1);
    // A person takes longer than the library's network time-out (5 s): the request still waits.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    dialogs.Release();
    first.join();
    ASSERT_TRUE(held) << "the held request got no answer";
    EXPECT_EQ(held->status, 200);
    EXPECT_EQ(Envelope(*held)["error_code"], "0x1");

    // Served again: the same request now reaches its action (no module loaded: 0x500). (The idle
    // connections have been closed by the library's keep-alive time-out meanwhile.)
    const auto served =
        Exchange(port, PostRequest(R"({"action":"Sign","data":["text"],"commonName":"Demo User"})"), ca);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(Envelope(*served)["error_code"], "0x500");
    service.Stop();
  }
}

// The page's headers as browsers send them: the Origin, when there is one, must be allowed and
// name the Referer's host; a page with Referrer-Policy: no-referrer is known by its Origin.
TEST_F(EndpointTest, OriginAndRefererHeadersDecideTogether) {
  const int port = StartService();
  struct Case {
    const char* referer;
    const char* origin;  // the Origin header's value; empty: no header
    const char* code;
  };
  const Case cases[] = {
      {"http://localhost:8000/page", "", "0"},
      {"", "http://localhost:8000", "0"},
      {"http://localhost:8000/page", "http://localhost:8000", "0"},
      {"http://127.0.0.1/page", "http://127.0.0.1", "0"},
      {"", "", "0x1001"},
      {"http://localhost/page", "https://evil.example", "0x1001"},
      {"https://evil.example/", "http://localhost", "0x1001"},
      {"http://127.0.0.1/page", "http://localhost", "0x1001"},
      {"", "null", "0x1001"},
      {"http://localhost/", "null", "0x1001"},
  };
  for (const bool tls : {false, true}) {
    HttpConnection connection(port, tls ? CaFile() : std::string());
    ASSERT_TRUE(connection.connected());
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tls ? "TLS " : "plain ") + c.referer + " | " + c.origin);
      const std::string origin = *c.origin != 0 ? std::string("Origin: ") + c.origin + "\r\n" : std::string();
      ASSERT_TRUE(connection.Send(PostRequest(R"({"action":"GetAPIVersion"})", c.referer, origin)));
      const auto answer = connection.Read();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(Envelope(*answer)["error_code"], c.code);
    }
  }
}

// What `command` printed and its exit status (-1 when it did not end normally).
std::pair<std::string, int> RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {output, -1};
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = pclose(pipe);
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Only the agent's own user is served: a process that runs as another user (curl started through
// setpriv as "nobody") connects and is closed before anything it sends is read, over plain HTTP
// and TLS, and the log names its user id once per connection.
TEST_F(EndpointTest, ConnectionsOfAnotherUserAreClosedUnread) {
  if (geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
  const int port = StartService();
  const std::string post =
      " -s -o /dev/null -w '%{http_code}' --max-time 20 -H 'Referer: http://localhost/'"
      " -H 'Content-Type: application/json' -d '{\"action\":\"GetAPIVersion\"}' ";
  const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  StderrCapture log;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain HTTP");
    const std::string url = std::string(tls ? "-k https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/";
    const auto [refusedOutput, refusedExit] = RunCommand(asNobody + "curl" + post + url);
    EXPECT_NE(refusedExit, 0) << refusedOutput;
    EXPECT_EQ(refusedOutput, "000") << "no HTTP answer";
    const auto [servedOutput, servedExit] = RunCommand("curl" + post + url);
    EXPECT_EQ(servedExit, 0);
    EXPECT_EQ(servedOutput, "200") << "the agent's own user";
  }
  const std::string text = log.text();
  const std::string line = "Connection refused: it comes from user id 65534, not from this agent's user id 0";
  const auto first = text.find(line);
  ASSERT_NE(first, std::string::npos) << text;
  const auto second = text.find(line, first + 1);
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_EQ(text.find(line, second + 1), std::string::npos) << "once per connection:\n" << text;
}

// Requests whose body cannot be read safely are answered at once and their connection closed;
// the endpoint goes on serving new connections.
TEST_F(EndpointTest, BadOrOversizedBodiesAreRefusedWithoutReadingThem) {
  const int port = StartService();
  const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nReferer: http://localhost/\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"negative length", head + "Content-Length: -5\r\n\r\n{}", 400},
      {"huge length", head + "Content-Length: 99999999999999999999\r\n\r\n{}", 400},
      {"length over the bound", head + "Content-Length: 67108864\r\n\r\n{}", 413},
      {"not a number", head + "Content-Length: 12abc\r\n\r\n{}", 400},
      {"no length", head + "\r\n", 411},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 411},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection connection(port);
    ASSERT_TRUE(connection.Send(c.request));
    const auto response = connection.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_TRUE(connection.ClosedByPeer());
    const auto next = Exchange(port, PostRequest(R"({"action":"GetAPIVersion"})"));
    ASSERT_TRUE(next);
    EXPECT_EQ(Envelope(*next)["error_code"], "0");
  }
}

TEST_F(EndpointTest, SixtyFourMebibyteBodyIsRefusedAndServingGoesOn) {
  const int port = StartService();
  HttpConnection connection(port);
  const std::string body(64u << 20, ' ');
  connection.Send(PostRequest(body));  // the server may stop reading part-way
  const auto response = connection.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 413);
  const auto next = Exchange(port, PostRequest(R"({"action":"GetAPIVersion"})"), CaFile());
  ASSERT_TRUE(next);
  EXPECT_EQ(Envelope(*next)["error_code"], "0");
}

// A browser still sending its body when the connection closes sees a reset, not the answer: a body
// a little over the limit is read to its end before the 413.
TEST_F(EndpointTest, BodyOverTheLimitIsReadToItsEndBeforeThe413) {
  const int port = StartService();
  for (const char* ca : {"", "tls"}) {
    SCOPED_TRACE(*ca != '\0' ? "TLS" : "plain");
    HttpConnection connection(port, *ca != '\0' ? CaFile() : std::string());
    const std::string body(9u << 20, ' ');
    ASSERT_TRUE(connection.Send(PostRequest(body)));  // every byte taken, none refused by a reset
    const auto response = connection.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 413);
    EXPECT_TRUE(connection.ClosedByPeer());
  }
  const auto next = Exchange(port, PostRequest(R"({"action":"GetAPIVersion"})"));
  ASSERT_TRUE(next);
  EXPECT_EQ(Envelope(*next)["error_code"], "0");
}

TEST_F(EndpointTest, BodyArrivingInPiecesIsGathered) {
  const int port = StartService();
  HttpConnection connection(port, CaFile());
  const std::string request = PostRequest(R"({"action":"GetAPIVersion","data":")" + std::string(300000, 'x') + "\"}");
  for (size_t at = 0; at < request.size(); at += 70000) ASSERT_TRUE(connection.Send(request.substr(at, 70000)));
  const auto response = connection.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(Envelope(*response)["result"], KX_VERSION);
}

TEST_F(EndpointTest, GetWithAnyPathGetsAnEmptyAnswer) {
  const int port = StartService();
  const auto response = Exchange(port, "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "");
}

TEST_F(EndpointTest, ListensOnTheIpv4LoopbackOnly) {
  const int port = StartService();
  EXPECT_EQ(ListeningAddresses(port), std::vector<std::string>{"127.0.0.1"});
}

// What a TLS client offering only `cipherList` (TLS 1.2) and `maxVersion` got: the protocol and
// suite names OpenSSL gives, or nullopt when the server refused the handshake.
struct Negotiated {
  std::string version;
  std::string cipher;
};
std::optional<Negotiated> Handshake(int port, int maxVersion, const char* cipherList) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<Negotiated> result;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
    // Security level 0: the client offers whatever it is told to; the server's choice is tested.
    SSL_CTX_set_security_level(ctx.get(), 0);
    if (cipherList != nullptr) SSL_CTX_set_cipher_list(ctx.get(), cipherList);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) == 1) {
      result = Negotiated{SSL_get_version(ssl.get()), SSL_get_cipher_name(ssl.get())};
      SSL_shutdown(ssl.get());
    }
    ERR_clear_error();
  }
  close(fd);
  return result;
}

// Only forward-secret AEAD suites are offered, with the test's RSA server key and with the EC key
// the agent makes for itself: a client that offers CBC suites (LUCKY13's target) or a static RSA
// key exchange is refused; clients get a GCM or ChaCha20 suite in TLS 1.2, and TLS 1.3.
TEST_F(EndpointTest, TlsOffersOnlyForwardSecretAeadSuites) {
  TempDir own;
  std::string error;
  ASSERT_TRUE(EnsureLocalCertificates(own.path(), DeploymentSettings{}.keyPassphrase, error)) << error;
  const std::set<std::string> aead12 = {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
                                        "ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-RSA-AES128-GCM-SHA256",
                                        "ECDHE-RSA-AES256-GCM-SHA384",   "ECDHE-RSA-CHACHA20-POLY1305"};
  const std::set<std::string> aead13 = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                        "TLS_CHACHA20_POLY1305_SHA256"};
  struct Case {
    const char* name;
    int maxVersion;
    const char* cipherList;  // null: OpenSSL's default
    const char* version;     // null: refused
  };
  const Case cases[] = {
      {"TLS 1.2 CBC suites", TLS1_2_VERSION,
       "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384:"
       "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA384",
       nullptr},
      {"TLS 1.2 static RSA key exchange", TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA", nullptr},
      {"TLS 1.2 default offer", TLS1_2_VERSION, nullptr, "TLSv1.2"},
      {"TLS 1.2 ChaCha20 only", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305", "TLSv1.2"},
      {"TLS 1.3", TLS1_3_VERSION, nullptr, "TLSv1.3"},
  };
  for (const auto& resources : {sResources, own.path()}) {
    SCOPED_TRACE(resources == sResources ? "RSA server key" : "EC server key of the agent's own set");
    auto options = Options(FreePorts(3));
    options.files = CertificatePathsIn(resources);
    const int port = mService.Start(std::move(options));
    ASSERT_NE(port, 0);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto got = Handshake(port, c.maxVersion, c.cipherList);
      if (c.version == nullptr) {
        EXPECT_FALSE(got) << got->version << " " << got->cipher;
        continue;
      }
      ASSERT_TRUE(got);
      EXPECT_EQ(got->version, c.version);
      EXPECT_TRUE((c.maxVersion == TLS1_3_VERSION ? aead13 : aead12).count(got->cipher)) << got->cipher;
    }
    mService.Stop();
  }
}

// The endpoint serves HTTP only: a WebSocket upgrade request, over plain HTTP or TLS, with or
// without a protocol the endpoint has, from a foreign or no Origin, is never switched; POSTs on
// new connections are still served.
TEST_F(EndpointTest, WebSocketUpgradesAreRefused) {
  const int port = StartService();
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  const std::string variants[] = {
      "Origin: https://attacker.example\r\n",
      "Origin: https://attacker.example\r\nSec-WebSocket-Protocol: http-only\r\n",
      "",
  };
  for (const std::string& ca : {std::string(), CaFile()}) {
    for (const std::string& variant : variants) {
      SCOPED_TRACE((ca.empty() ? "plain, " : "tls, ") + variant);
      HttpConnection connection(port, ca);
      ASSERT_TRUE(connection.connected());
      ASSERT_TRUE(connection.Send(upgrade + variant + "\r\n"));
      const auto answer = connection.Read();
      if (answer) {
        EXPECT_NE(answer->status, 101);
      }
      EXPECT_TRUE(connection.ClosedByPeer());
      const auto served = Exchange(port, PostRequest(R"({"action":"GetAPIVersion"})"), ca);
      ASSERT_TRUE(served);
      EXPECT_EQ(Envelope(*served)["error_code"], "0");
    }
  }
}

TEST_F(EndpointTest, BusyFirstPortMovesToTheNextAndLogsIt) {
  const auto ports = FreePorts(2);
  PortHolder holder(ports[0]);
  ASSERT_TRUE(holder.held());
  StderrCapture log;
  const int port = mService.Start(Options(ports));
  EXPECT_EQ(port, ports[1]);
  EXPECT_NE(log.text().find("biding port " + std::to_string(ports[1])), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("biding port " + std::to_string(ports[0])), std::string::npos);
}

TEST_F(EndpointTest, NoFreePortEndsTheServiceThread) {
  const auto ports = FreePorts(2);
  PortHolder first(ports[0]), second(ports[1]);
  StderrCapture log;
  EXPECT_EQ(mService.Start(Options(ports)), 0);
  EXPECT_EQ(log.text().find("biding port"), std::string::npos);
  // The thread ends by itself, without waiting for Stop.
  EXPECT_TRUE(mService.WaitForEnd(std::chrono::seconds(5)));
  mService.Stop();
}

// A serving thread never ends by itself; Stop ends it whatever it is doing, also right after it
// started, while it serves a request, or when it has ended on its own (no free port).
TEST_F(EndpointTest, StartAndStopRepeatedly) {
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const int port = StartService();
    ASSERT_NE(port, 0);
    if (round == 0) {
      EXPECT_FALSE(mService.WaitForEnd(std::chrono::milliseconds(200)));
    }
    if (round % 2 == 1) {
      const auto response =
          Exchange(port, PostRequest(R"({"action":"GetAPIVersion"})"), round % 4 == 1 ? CaFile() : "");
      ASSERT_TRUE(response);
      EXPECT_EQ(Envelope(*response)["error_code"], "0");
    }
    if (round % 3 == 2) {
      HttpConnection idle(port);  // a connection with half a body, left open while the service stops
      ASSERT_TRUE(idle.Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 50\r\n\r\n{\"action\""));
      mService.Stop();
    }
    mService.Stop();
    const auto busy = FreePorts(1);
    PortHolder holder(busy[0]);
    EXPECT_EQ(mService.Start(Options(busy)), 0);
    mService.Stop();
  }
}

// Several requests in one write on one connection. The library cannot read a POST with a body
// that comes pipelined behind another request: that one is refused (503, connection closed),
// never misread, and the endpoint goes on serving and stops when asked.
TEST_F(EndpointTest, PipelinedRequestsAreAnsweredInOrderOrRefused) {
  const int port = StartService();
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string post = PostRequest(R"({"action":"GetAPIVersion"})");
  const std::string postLower = PostRequest(R"({"action":"getapiversion"})");
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;         // the answers in order; the connection is closed after a 503
    std::vector<std::string> actions;  // the envelope's "action" of each 200 POST answer ("" for GET)
  };
  const Case cases[] = {
      {"GET then POST", get + post, {200, 503}, {"", ""}},
      {"POST then POST", post + postLower, {200, 503}, {"GetAPIVersion", ""}},
      {"POST then GET", post + get, {200, 200}, {"GetAPIVersion", ""}},
      {"GET then GET then POST", get + get + post, {200, 200, 503}, {"", "", ""}},
      {"empty POST then POST", PostRequest("") + post, {422, 503}, {"", ""}},
  };
  for (const std::string& ca : {std::string(), CaFile()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (ca.empty() ? " plain" : " tls"));
      HttpConnection connection(port, ca);
      ASSERT_TRUE(connection.connected());
      ASSERT_TRUE(connection.Send(c.bytes));
      for (std::size_t i = 0; i < c.statuses.size(); ++i) {
        const auto response = connection.Read();
        ASSERT_TRUE(response) << "answer " << i;
        EXPECT_EQ(response->status, c.statuses[i]) << "answer " << i;
        if (response->status == 200 && !c.actions[i].empty()) {
          EXPECT_EQ(Envelope(*response),
                    (nlohmann::json{{"action", c.actions[i]}, {"error_code", "0"}, {"result", KX_VERSION}}));
        }
        if (response->status == 503) {
          EXPECT_EQ(response->headers.at("connection"), "close");
          EXPECT_TRUE(connection.ClosedByPeer());
        }
      }
      // A new connection is served at once.
      const auto next = Exchange(port, post, ca);
      ASSERT_TRUE(next);
      ASSERT_EQ(next->status, 200);
      EXPECT_EQ(Envelope(*next)["error_code"], "0");
    }
  }
  mService.Stop();
  EXPECT_TRUE(mService.WaitForEnd(std::chrono::milliseconds(0)));
}

// Only a request pipelined on its own connection is refused. While one connection works through a
// long run of pipelined requests (the library holds its unread bytes between them), POSTs on other
// new connections, and POSTs sent one at a time on one kept-alive connection, are all served, over
// plain HTTP and TLS.
TEST_F(EndpointTest, PipelinedRequestsOfOneConnectionDoNotRefuseOthers) {
  const int port = StartService();
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string post = PostRequest(R"({"action":"GetAPIVersion"})");
  // Runs of pipelined GETs, sent one after another, keep the library holding unread input of that
  // connection for most of the test.
  constexpr int kRun = 300;
  constexpr int kRuns = 4;
  constexpr int kPipelined = kRun * kRuns;
  std::string run;
  for (int i = 0; i < kRun; ++i) run += get;

  for (const std::string& ca : {std::string(), CaFile()}) {
    for (const bool keptAlive : {false, true}) {
      SCOPED_TRACE(std::string(ca.empty() ? "plain" : "tls") +
                   (keptAlive ? ", one kept-alive connection" : ", new connections"));
      HttpConnection busy(port, ca);
      ASSERT_TRUE(busy.connected());
      std::atomic<int> answered{0};
      const auto readAnswers = [&](int count) {
        for (int i = 0; i < count; ++i) {
          const auto response = busy.Read();
          if (!response || response->status != 200) return false;
          answered.fetch_add(1);
        }
        return true;
      };
      // Plain HTTP: one thread sends the runs while another reads the answers. An OpenSSL
      // connection takes one call at a time, so over TLS one thread sends a run and reads its
      // answers, run after run.
      const bool tls = !ca.empty();
      std::thread reader([&] {
        if (!tls) readAnswers(kPipelined);
      });
      std::thread writer([&] {
        for (int i = 0; i < kRuns; ++i) {
          if (!busy.Send(run) || (tls && !readAnswers(kRun))) break;
        }
      });

      std::map<int, int> statuses;  // status of each POST -> count
      int posts = 0;
      std::optional<HttpConnection> client;
      if (keptAlive) client.emplace(port, ca);
      while (answered.load() < kPipelined && posts < 400) {
        std::optional<HttpResponse> response;
        if (keptAlive) {
          if (client->Send(post)) response = client->Read();
        } else {
          response = Exchange(port, post, ca);
        }
        ++statuses[response ? response->status : 0];
        ++posts;
        if (!response) break;
      }
      writer.join();
      reader.join();
      EXPECT_EQ(answered.load(), kPipelined);
      // Every POST made meanwhile is answered 200 (none at all when the batch ends first, as it may
      // on a slow run).
      std::erase_if(statuses, [](const auto& entry) { return entry.second == 0; });
      EXPECT_EQ(statuses, (posts == 0 ? std::map<int, int>{} : std::map<int, int>{{200, posts}}));
    }
  }
}

// Nothing of a request's body reaches the log when it is refused or its action is unknown: the
// parser's messages quote the bytes it read last, and names and Referers come from the page.
TEST_F(EndpointTest, RefusedBodiesLeaveNoRequestBytesInTheLog) {
  const int port = StartService();
  const std::string pin = "S3CRETPIN";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"control byte in the PIN", PostRequest(R"({"action":"CheckPassword","data":{"pin":")" + pin + "\x01\"}}"), 422},
      {"PIN cut off", PostRequest(R"({"action":"CheckPassword","data":{"pin":")" + pin), 422},
      {"bad escape after the PIN", PostRequest(R"({"action":"CheckPassword","data":{"pin":")" + pin + R"(\q"}})"), 422},
      {"invalid UTF-8 in the PIN", PostRequest(R"({"action":"CheckPassword","data":{"pin":")" + pin + "\xff\"}}"), 422},
      {"number overflow after the PIN",
       PostRequest(R"({"action":"CheckPassword","data":{"pin":")" + pin + R"(","n":1e400}})"), 422},
      {"PIN as the action", PostRequest(R"({"action":")" + pin + R"(","data":{}})"), 501},
      {"PIN in the Referer", PostRequest(R"({"action":"Nope","data":{}})", "http://evil.example/" + pin), 501},
  };
  StderrCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = Exchange(port, c.request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
  }
  const std::string text = log.text();
  EXPECT_EQ(text.find(pin), std::string::npos) << text;
  EXPECT_EQ(text.find("1e400"), std::string::npos) << text;
  // What is logged instead: the kind of error and where it is.
  EXPECT_NE(text.find("JSON syntax error at byte "), std::string::npos) << text;
  EXPECT_NE(text.find("JSON number out of range"), std::string::npos) << text;
}

// ---- Two endpoints in one process -------------------------------------------------------------

ActionOutcome AnswerFirst(TokenSession& /*session*/, const ActionRequest& /*request*/) {
  ActionOutcome outcome;
  outcome.result = "first";
  return outcome;
}
ActionOutcome AnswerSecond(TokenSession& /*session*/, const ActionRequest& /*request*/) {
  ActionOutcome outcome;
  outcome.result = "second";
  return outcome;
}
constexpr ActionEntry kFirstTable[] = {{"WhoAnswers", DataRule::NotPassed, &AnswerFirst}};
constexpr ActionEntry kSecondTable[] = {{"WhoAnswers", DataRule::NotPassed, &AnswerSecond}};

// One endpoint with its own token session and actions.
struct Endpoint {
  explicit Endpoint(std::span<const ActionEntry> table)
      : actions(session, table), service(DeploymentSettings{}, actions) {}
  TokenSession session;
  Actions actions;
  OrbWebSocket service;
};

struct DestroyContext {
  void operator()(lws_context* context) const noexcept { lws_context_destroy(context); }
};
using ContextPtr = std::unique_ptr<lws_context, DestroyContext>;

// Serves server contexts on one thread while alive, as the agent's service thread serves its one:
// each context in turn, its step never waiting (a negative time-out).
class Serving {
 public:
  explicit Serving(std::vector<lws_context*> contexts) : mContexts(std::move(contexts)) {
    mThread = std::thread([this] {
      while (!mStop.load()) {
        for (lws_context* context : mContexts) lws_service(context, -1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~Serving() {
    mStop = true;
    mThread.join();
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

 private:
  std::vector<lws_context*> mContexts;
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

// Two endpoints made before either server context: the requests of each context reach the actions
// of the endpoint that made it, and each endpoint keeps the TLS context of its own server.
TEST_F(EndpointTest, TwoEndpointsAtOnceEachServeTheirOwnRequests) {
  Endpoint first(kFirstTable), second(kSecondTable);
  const CertificatePaths files = CertificatePathsIn(sResources);
  const std::vector<int> ports = FreePorts(2);
  const ContextPtr firstContext(first.service.CreateWebSocketContext(nullptr, files, std::span(ports).first(1)));
  const ContextPtr secondContext(second.service.CreateWebSocketContext(nullptr, files, std::span(ports).last(1)));
  ASSERT_TRUE(firstContext && secondContext);
  EXPECT_TRUE(first.service.ReloadServerCertificate(files));
  EXPECT_TRUE(second.service.ReloadServerCertificate(files));
  const Serving serving({firstContext.get(), secondContext.get()});  // stops before they are destroyed

  struct Case {
    int port;
    const char* answer;
  };
  for (const Case& c : {Case{ports[0], "first"}, Case{ports[1], "second"}, Case{ports[0], "first"}}) {
    for (const std::string& ca : {std::string(), CaFile()}) {
      SCOPED_TRACE(std::to_string(c.port) + (ca.empty() ? " plain" : " tls"));
      const auto response = Exchange(c.port, PostRequest(R"({"action":"WhoAnswers"})"), ca);
      ASSERT_TRUE(response);
      EXPECT_EQ(Envelope(*response),
                (nlohmann::json{{"action", "WhoAnswers"}, {"error_code", "0"}, {"result", c.answer}}));
    }
  }
}

TEST_F(EndpointTest, WrongPassPhraseIsReportedAsSuchNotAsBusyPorts) {
  auto options = Options(FreePorts(2));
  options.settings.keyPassphrase = "wrongpw1";
  StderrCapture log;
  EXPECT_EQ(mService.Start(std::move(options)), 0);
  EXPECT_NE(log.text().find("cannot be decrypted with the configured key pass phrase"), std::string::npos)
      << log.text();
}

TEST_F(EndpointTest, MissingServerKeyIsReported) {
  TempDir empty;
  auto options = Options(FreePorts(2));
  options.files = CertificatePathsIn(empty.path());
  StderrCapture log;
  EXPECT_EQ(mService.Start(std::move(options)), 0);
  EXPECT_NE(log.text().find("cannot be read"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace kx::test
