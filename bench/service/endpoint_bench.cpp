// Requests per second of GetAPIVersion on keep-alive connections, plain HTTP and TLS, against a
// bare libwebsockets server on the same machine that answers the same bytes (same library, same
// TLS settings, no parsing, no dispatch, no logging). Both are measured in the same run, request
// by request in turn, so the ratio does not depend on the machine's load. The new-connection
// benchmarks open a connection per request, and measure apart the agent's check of the user at
// the other end of each connection (one look-up in the kernel's socket table).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libwebsockets.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "actions/ActionTable.h"
#include "base/UniqueFd.h"
#include "bench/LogSink.h"
#include "kx_version.h"
#include "service/LocalPeer.h"
#include "service/ServiceThread.h"
#include "tests/support/EndpointFixture.h"
#include "tests/support/HttpClient.h"

namespace {

using kx::test::HttpConnection;

const std::string kBody = std::string(R"({"action":"GetAPIVersion","error_code":"0","result":")") + KX_VERSION + "\"}";

// The bare server: answers every POST with the agent's headers and envelope bytes.
int BareCallback(lws* wsi, lws_callback_reasons reason, void*, void*, size_t) {
  if (reason == LWS_CALLBACK_HTTP) return 0;
  if (reason != LWS_CALLBACK_HTTP_BODY_COMPLETION) return 0;
  unsigned char buffer[LWS_PRE + 4096];
  unsigned char* p = buffer + LWS_PRE;
  unsigned char* end = buffer + sizeof buffer;
  auto v = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
  if (lws_add_http_header_status(wsi, 200, &p, end) ||
      lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_ACCESS_CONTROL_ALLOW_ORIGIN, v("*"), 1, &p, end) ||
      lws_add_http_header_by_name(wsi, v("Access-Control-Allow-Credentials:"), v("true"), 4, &p, end) ||
      lws_add_http_header_by_name(wsi, v("Access-Control-Allow-Private-Network:"), v("true"), 4, &p, end) ||
      lws_add_http_header_by_name(wsi, v("Access-Control-Allow-Headers:"), v("content-type"), 12, &p, end) ||
      lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_CONTENT_TYPE, v("application/json"), 16, &p, end) ||
      lws_add_http_header_content_length(wsi, kBody.size(), &p, end) || lws_finalize_http_header(wsi, &p, end)) {
    return -1;
  }
  lws_write(wsi, buffer + LWS_PRE, static_cast<size_t>(p - (buffer + LWS_PRE)), LWS_WRITE_HTTP_HEADERS);
  std::string body(LWS_PRE, '\0');
  body += kBody;
  lws_write(wsi, reinterpret_cast<unsigned char*>(body.data()) + LWS_PRE, kBody.size(), LWS_WRITE_HTTP);
  return lws_http_transaction_completed(wsi) ? -1 : 0;
}

const lws_protocols kBareProtocols[] = {{"http-only", BareCallback, 0, 0, 0, nullptr, 0},
                                        {nullptr, nullptr, 0, 0, 0, nullptr, 0}};

class BareServer {
 public:
  BareServer(const kx::CertificatePaths& files, const std::string& passphrase, int port) {
    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.protocols = kBareProtocols;
    info.port = port;
    info.iface = "127.0.0.1";
    info.gid = info.uid = -1;
    info.timeout_secs = 5;
    info.pt_serv_buf_size = 655360;
    mCa = files.rootCer.string();
    mCert = files.serverCer.string();
    mKey = files.serverKey.string();
    info.ssl_ca_filepath = mCa.c_str();
    info.ssl_cert_filepath = mCert.c_str();
    info.ssl_private_key_filepath = mKey.c_str();
    info.ssl_private_key_password = passphrase.c_str();
    info.options = LWS_SERVER_OPTION_ALLOW_NON_SSL_ON_SSL_PORT | LWS_SERVER_OPTION_DISABLE_IPV6 |
                   LWS_SERVER_OPTION_ALLOW_HTTP_ON_HTTPS_LISTENER;
    info.alpn = "http/1.1";
    mContext = lws_create_context(&info);
    mThread = std::thread([this] {
      while (!mStop) lws_service(mContext, 50);
    });
  }
  ~BareServer() {
    mStop = true;
    lws_cancel_service(mContext);
    mThread.join();
    lws_context_destroy(mContext);
  }

 private:
  std::string mCa, mCert, mKey;
  lws_context* mContext = nullptr;
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

struct Bed {
  std::filesystem::path resources = kx::test::SharedCertificateSet();
  kx::ServiceThread agent;
  int agentPort = 0;
  int barePort = 0;
  std::unique_ptr<BareServer> bare;

  Bed() {
    const auto ports = kx::test::FreePorts(2);
    kx::ServiceOptions options;
    options.files = kx::CertificatePathsIn(resources);
    options.ports = {ports[0]};
    options.actions = kx::DefaultActionTable();
    agentPort = agent.Start(options);
    barePort = ports[1];
    bare = std::make_unique<BareServer>(options.files, "m7kq4vzt", barePort);
  }
};

Bed& TestBed() {
  static Bed bed;
  return bed;
}

bool RoundTrip(HttpConnection& connection, const std::string& request) {
  return connection.Send(request) && connection.Read().has_value();
}

// Runs `agent` and `bare` (one request each, true when answered) in turn for every iteration and
// reports both throughputs and their ratio; returns the agent's requests a second.
template <typename Agent, typename Bare>
double Measure(benchmark::State& state, Agent&& agent, Bare&& bare) {
  using Clock = std::chrono::steady_clock;
  Clock::duration agentTime{}, bareTime{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!agent()) state.SkipWithError("agent request failed");
    auto t1 = Clock::now();
    if (!bare()) state.SkipWithError("bare request failed");
    auto t2 = Clock::now();
    agentTime += t1 - t0;
    bareTime += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const double agentRps = n / std::chrono::duration<double>(agentTime).count();
  const double bareRps = n / std::chrono::duration<double>(bareTime).count();
  state.counters["agent_req_per_s"] = agentRps;
  state.counters["bare_req_per_s"] = bareRps;
  state.counters["ratio"] = agentRps / bareRps;
  return agentRps;
}

const std::string kRequest = kx::test::PostRequest(R"({"action":"GetAPIVersion"})");

std::string CaFileFor(const Bed& bed, bool tls) {
  return tls ? (bed.resources / "KestoRootCA.cer").string() : std::string();
}

// The same kept-alive connection for every request.
void Compare(benchmark::State& state, bool tls) {
  Bed& bed = TestBed();
  HttpConnection agent(bed.agentPort, CaFileFor(bed, tls));
  HttpConnection bare(bed.barePort, CaFileFor(bed, tls));
  Measure(
      state, [&] { return RoundTrip(agent, kRequest); }, [&] { return RoundTrip(bare, kRequest); });
}

// Microseconds of one ConnectionPeerOwner look-up on an accepted loopback connection.
double PeerOwnerMicroseconds() {
  const kx::UniqueFd listener(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), 1) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return -1;
  const kx::UniqueFd client(socket(AF_INET, SOCK_STREAM, 0));
  if (connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  const kx::UniqueFd accepted(accept(listener.get(), nullptr, nullptr));
  constexpr int kCalls = 2000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    if (kx::ConnectionPeerOwner(accepted.get()) != geteuid()) return -1;
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kCalls;
}

// A new connection for each request, agent and bare server in turn; the owner check's share of
// the agent's time per connection.
void CompareNewConnections(benchmark::State& state, bool tls) {
  Bed& bed = TestBed();
  const std::string ca = CaFileFor(bed, tls);
  const double agentRps = Measure(
      state, [&] { return kx::test::Exchange(bed.agentPort, kRequest, ca).has_value(); },
      [&] { return kx::test::Exchange(bed.barePort, kRequest, ca).has_value(); });
  const double checkUs = PeerOwnerMicroseconds();
  state.counters["owner_check_us"] = checkUs;
  state.counters["owner_check_share"] = checkUs / (1e6 / agentRps);
}

void BM_GetApiVersionPlainKeepAlive(benchmark::State& state) { Compare(state, false); }
void BM_GetApiVersionTlsKeepAlive(benchmark::State& state) { Compare(state, true); }
BENCHMARK(BM_GetApiVersionPlainKeepAlive)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GetApiVersionTlsKeepAlive)->MinTime(2.0)->UseRealTime();
void BM_GetApiVersionPlainNewConnection(benchmark::State& state) { CompareNewConnections(state, false); }
void BM_GetApiVersionTlsNewConnection(benchmark::State& state) { CompareNewConnections(state, true); }
BENCHMARK(BM_GetApiVersionPlainNewConnection)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_GetApiVersionTlsNewConnection)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const bool withSink = kx::bench::TakeLogSinkOption(argc, argv);
  std::unique_ptr<kx::bench::LogSink> sink;
  if (withSink) sink = std::make_unique<kx::bench::LogSink>();
  // The agent copies each log line to standard error; keep the terminal for the report.
  const int devnull = open("/dev/null", O_WRONLY);
  const int saved = dup(STDERR_FILENO);
  dup2(devnull, STDERR_FILENO);
  benchmark::Initialize(&argc, argv);
  TestBed();
  dup2(saved, STDERR_FILENO);
  std::printf("log sink at /dev/log: %s\n", !withSink       ? "none (console fallback)"
                                            : sink->owned() ? "started by this run"
                                                            : "already present");
  std::fflush(stdout);
  benchmark::ConsoleReporter reporter;
  dup2(devnull, STDERR_FILENO);
  benchmark::RunSpecifiedBenchmarks();
  dup2(saved, STDERR_FILENO);
  benchmark::Shutdown();
  return 0;
}
