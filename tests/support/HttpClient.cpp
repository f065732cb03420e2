#include "tests/support/HttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace kx::test {

struct HttpConnection::Impl {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::string pending;  // bytes read past the last response

  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) close(fd);
  }
  // A read interrupted by a signal (a child process of the test ending, say) is made again.
  long ReadSome(char* buffer, int size) {
    for (;;) {
      errno = 0;
      if (ssl) {
        const int n = SSL_read(ssl, buffer, size);
        if (n > 0) return n;
        const int error = SSL_get_error(ssl, n);
        if (error == SSL_ERROR_ZERO_RETURN) return 0;
        if ((error == SSL_ERROR_SYSCALL || error == SSL_ERROR_WANT_READ) && errno == EINTR) continue;
        return -1;
      }
      const long n = recv(fd, buffer, static_cast<size_t>(size), 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  bool Fill() {
    char buffer[65536];
    const long n = ReadSome(buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<size_t>(n));
    return true;
  }
};

HttpConnection::HttpConnection(int port, const std::string& caFile, int timeoutSeconds)
    : mImpl(std::make_unique<Impl>()) {
  mImpl->fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{timeoutSeconds, 0};
  setsockopt(mImpl->fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(mImpl->fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(mImpl->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(mImpl->fd);
    mImpl->fd = -1;
    return;
  }
  if (caFile.empty()) return;
  mImpl->ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(mImpl->ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(mImpl->ctx, caFile.c_str(), nullptr);
  mImpl->ssl = SSL_new(mImpl->ctx);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(mImpl->ssl), "127.0.0.1");
  SSL_set_fd(mImpl->ssl, mImpl->fd);
  if (SSL_connect(mImpl->ssl) != 1) {
    ERR_clear_error();
    close(mImpl->fd);
    mImpl->fd = -1;
  }
}

HttpConnection::~HttpConnection() = default;

bool HttpConnection::connected() const { return mImpl->fd >= 0; }

bool HttpConnection::Send(const std::string& bytes) {
  if (mImpl->fd < 0) return false;
  size_t sent = 0;
  while (sent < bytes.size()) {
    const auto chunk = static_cast<int>(std::min<size_t>(bytes.size() - sent, 1 << 20));
    errno = 0;
    long n = mImpl->ssl ? SSL_write(mImpl->ssl, bytes.data() + sent, chunk)
                        : send(mImpl->fd, bytes.data() + sent, static_cast<size_t>(chunk), MSG_NOSIGNAL);
    if (n <= 0 && errno == EINTR) continue;  // interrupted by a signal: sent again
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::optional<HttpResponse> HttpConnection::Read() {
  if (mImpl->fd < 0) return std::nullopt;
  size_t headerEnd;
  while ((headerEnd = mImpl->pending.find("\r\n\r\n")) == std::string::npos) {
    if (!mImpl->Fill()) return std::nullopt;
  }
  HttpResponse response;
  const std::string head = mImpl->pending.substr(0, headerEnd);
  mImpl->pending.erase(0, headerEnd + 4);
  size_t lineEnd = head.find("\r\n");
  const std::string statusLine = head.substr(0, lineEnd);
  if (statusLine.size() < 12) return std::nullopt;
  response.status = std::atoi(statusLine.c_str() + 9);
  while (lineEnd != std::string::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    response.headers[name] = value;
  }
  const auto length = response.headers.find("content-length");
  const size_t bodyLength = length == response.headers.end() ? 0 : std::strtoul(length->second.c_str(), nullptr, 10);
  while (mImpl->pending.size() < bodyLength) {
    if (!mImpl->Fill()) return std::nullopt;
  }
  response.body = mImpl->pending.substr(0, bodyLength);
  mImpl->pending.erase(0, bodyLength);
  return response;
}

bool HttpConnection::ClosedByPeer() {
  if (mImpl->fd < 0) return true;
  char c;
  return mImpl->ReadSome(&c, 1) == 0;
}

std::string PostRequest(const std::string& body, const std::string& referer, const std::string& extraHeaders) {
  std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  if (!referer.empty()) request += "Referer: " + referer + "\r\n";
  request += extraHeaders;
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return request;
}

std::optional<HttpResponse> Exchange(int port, const std::string& request, const std::string& caFile,
                                     int timeoutSeconds) {
  HttpConnection connection(port, caFile, timeoutSeconds);
  if (!connection.Send(request)) return std::nullopt;
  return connection.Read();
}

}  // namespace kx::test
