// Raw bytes on a connection to the real endpoint (plain HTTP on a loopback port, started once per
// process): the whole input in one write, or split into pieces (pipelined requests, partial and
// repeated headers arrive as the peer happens to send them). After each input the endpoint must
// still answer a well-formed request on a new connection.
//
// libFuzzer's time-out alarm (SIGALRM every -timeout/2+1 seconds, installed without SA_RESTART)
// interrupts blocking calls of this thread: every socket call here goes on after EINTR, or an
// interrupted wait would look like a connection closed unanswered.
//
// Input: one byte of mode (bit 0: split; bits 1-7: piece size - 1), then the bytes to send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "actions/ActionTable.h"
#include "base/Settings.h"
#include "fuzz/FuzzSupport.h"
#include "service/LocalCertificates.h"
#include "service/OrbWebSocket.h"
#include "service/ServiceThread.h"
#include "ui/DialogHosts.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPassphrase = "fuzz-only-passphrase";
constexpr std::string_view kProbe =
    "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nReferer: http://localhost/\r\nContent-Type: application/json\r\n"
    "Content-Length: 26\r\n\r\n{\"action\":\"GetAPIVersion\"}";

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

struct Endpoint {
  std::filesystem::path folder;
  kx::HeadlessDialogHost headless;
  kx::ServiceThread thread;
  int port = 0;

  Endpoint() {
    folder = std::filesystem::temp_directory_path() / ("kx-fuzz-http-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::string error;
    if (!kx::EnsureLocalCertificates(folder, kPassphrase, error)) {
      std::fprintf(stderr, "certificates not made: %s\n", error.c_str());
      std::abort();
    }
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
      kx::ServiceOptions options;
      options.settings.keyPassphrase = kPassphrase;
      options.settings.modules = {{"eToken", "/nonexistent/kx-fuzz/libeToken.so"},
                                  {"TWCA", "/nonexistent/kx-fuzz/libTWCAPKCS11.so"}};
      options.files = kx::CertificatePathsIn(folder);
      options.ports = {FreePort()};
      options.actions = kx::DefaultActionTable();
      options.dialogs = &headless;
      port = thread.Start(std::move(options));
    }
    if (port == 0) {
      std::fprintf(stderr, "endpoint not started\n");
      std::abort();
    }
  }
};

Endpoint& SharedEndpoint() {
  static Endpoint* endpoint = new Endpoint();
  return *endpoint;
}

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  KX_FUZZ_CHECK(fd >= 0);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Interrupted by the alarm: the connection goes on being made; wait for its outcome.
    KX_FUZZ_CHECK(errno == EINTR);
    pollfd p{fd, POLLOUT, 0};
    while (poll(&p, 1, -1) < 0) KX_FUZZ_CHECK(errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    KX_FUZZ_CHECK(getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0);
  }
  return fd;
}

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;  // the endpoint may close a connection it refuses
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Reads until the peer closes, `done` says the text is complete, or `limit` passes.
template <class Done>
std::string ReadUntil(int fd, Clock::duration limit, Done done) {
  std::string text;
  const auto deadline = Clock::now() + limit;
  char buffer[4096];
  while (!done(text)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Endpoint& endpoint = SharedEndpoint();
  const bool split = (data[0] & 1) != 0;
  const std::size_t piece = split ? static_cast<std::size_t>(data[0] >> 1) + 1 : size;
  const char* bytes = reinterpret_cast<const char*>(data) + 1;
  std::size_t left = size - 1;

  const int fd = Connect(endpoint.port);
  while (left > 0) {
    const std::size_t now = left < piece ? left : piece;
    if (!SendAll(fd, bytes, now)) break;
    bytes += now;
    left -= now;
    if (split && left > 0) usleep(200);  // let the endpoint read each piece on its own
  }
  // No more input from this peer: whatever the endpoint answers, it answers now or closes. A
  // request left incomplete is not waited for.
  shutdown(fd, SHUT_WR);
  ReadUntil(fd, std::chrono::milliseconds(100), [](const std::string&) { return false; });
  close(fd);

  // The endpoint keeps serving: a new connection gets its answer in time (its first request is
  // never refused as pipelined, whatever other connections left behind).
  const int probe = Connect(endpoint.port);
  KX_FUZZ_CHECK(SendAll(probe, kProbe.data(), kProbe.size()));
  const std::string answer = ReadUntil(probe, std::chrono::seconds(10), [](const std::string& text) {
    return text.find("\"error_code\"") != std::string::npos && text.find('}') != std::string::npos;
  });
  close(probe);
  if (answer.rfind("HTTP/1.1 200", 0) != 0) std::fprintf(stderr, "probe answer: %.200s\n", answer.c_str());
  KX_FUZZ_CHECK(answer.rfind("HTTP/1.1 200", 0) == 0);
  KX_FUZZ_CHECK(answer.find("\"error_code\":\"0\"") != std::string::npos);
  return 0;
}
