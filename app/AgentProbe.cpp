#include "app/AgentProbe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/file.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "app/SingleInstance.h"
#include "base/UniqueFd.h"
#include "crypto/OpenSslError.h"
#include "crypto/OpenSslPtr.h"

namespace kx {
namespace {

using json = nlohmann::json;

constexpr int kAgentTimeoutMs = 3000;

bool LockHeld() {
  const auto path = SingleInstanceLockPath();
  // Closing it releases a shared lock taken just now.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// A connected TCP socket to 127.0.0.1:port with send and receive time-outs, or none.
UniqueFd ConnectLoopback(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  timeval timeout{kAgentTimeoutMs / 1000, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd.reset();
  return fd;
}

struct AgentAnswer {
  bool connected = false;
  bool verified = false;
  bool expired = false;  // the certificate verified only once its validity period was let pass
  bool isAgent = false;
  std::string version;
  std::string problem;
};

// Asks GetAPIVersion over TLS, verifying the endpoint with the root of the certificate set; with
// `ignoreExpiry` a certificate outside its validity period passes.
AgentAnswer AskAgent(int port, const std::filesystem::path& rootCer, bool ignoreExpiry = false) {
  AgentAnswer answer;
  const UniqueFd fd = ConnectLoopback(port);
  if (!fd) return answer;
  answer.connected = true;
  SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
  if (!context || SSL_CTX_load_verify_locations(context.get(), rootCer.c_str(), nullptr) != 1) {
    answer.problem = "the root " + rootCer.string() + " cannot be used to verify: " + OpenSslError();
    return answer;
  }
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  SslPtr ssl(SSL_new(context.get()));
  if (!ssl) {
    answer.problem = OpenSslError();
    return answer;
  }
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
  if (ignoreExpiry) X509_VERIFY_PARAM_set_flags(SSL_get0_param(ssl.get()), X509_V_FLAG_NO_CHECK_TIME);
  SSL_set_fd(ssl.get(), fd.get());
  if (SSL_connect(ssl.get()) != 1) {
    const long verify = SSL_get_verify_result(ssl.get());
    if (verify == X509_V_ERR_CERT_HAS_EXPIRED && !ignoreExpiry) {
      // Whether the agent is there all the same, serving a certificate that has ended.
      ERR_clear_error();
      AgentAnswer again = AskAgent(port, rootCer, true);
      again.expired = again.isAgent;
      if (again.isAgent) return again;
    }
    answer.problem = verify != X509_V_OK ? std::string("its certificate fails verification with the root: ") +
                                               X509_verify_cert_error_string(verify)
                                         : "TLS handshake failed: " + OpenSslError();
    return answer;
  }
  answer.verified = true;
  const std::string body = R"({"action":"GetAPIVersion"})";
  const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nReferer: https://127.0.0.1/\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) {
    answer.problem = "the request could not be sent";
    return answer;
  }
  std::string reply;
  char buffer[4096];
  for (;;) {
    const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
    const auto headerEnd = reply.find("\r\n\r\n");
    if (headerEnd != std::string::npos) {
      const auto parsed = json::parse(reply.substr(headerEnd + 4), nullptr, false);
      if (parsed.is_object()) break;  // the whole body is here
    }
  }
  ERR_clear_error();
  const auto headerEnd = reply.find("\r\n\r\n");
  const auto parsed =
      headerEnd == std::string::npos ? json(nullptr) : json::parse(reply.substr(headerEnd + 4), nullptr, false);
  if (!parsed.is_object() || parsed.value("action", "") != "GetAPIVersion") {
    answer.problem = "it does not answer like the agent";
    return answer;
  }
  answer.isAgent = true;
  const std::string code = parsed.value("error_code", "");
  if (code == "0") {
    answer.version = parsed.value("result", "");
  } else {
    answer.version = "(error_code " + code + ": pages of 127.0.0.1 are not among the allowed hosts)";
  }
  return answer;
}

}  // namespace

AgentProbe ProbeAgent(std::span<const int> ports, const std::filesystem::path& rootCer) {
  AgentProbe probe;
  probe.lockHeld = LockHeld();
  for (const int port : ports) {
    probe.portsTried += (probe.portsTried.empty() ? "" : ",") + std::to_string(port);
    const AgentAnswer answer = AskAgent(port, rootCer);
    if (!answer.connected) continue;
    if (answer.isAgent) {
      probe.port = port;
      probe.version = answer.version;
      probe.certificateExpired = answer.expired;
      return probe;
    }
    probe.problems.push_back("port " + std::to_string(port) + ": " + answer.problem);
  }
  return probe;
}

}  // namespace kx
