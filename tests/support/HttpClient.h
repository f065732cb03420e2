#pragma once
// A small HTTP/1.1 client over plain TCP or TLS for talking to the endpoint in tests. It sends
// whatever bytes it is given, so malformed requests can be tried too.
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace kx::test {

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// How long a read or write waits by default; a request that waits for a person (a dialog on
// Xvfb, its window slow to come on a loaded machine) is given kPersonTimeoutSeconds.
inline constexpr int kDefaultTimeoutSeconds = 10;
inline constexpr int kPersonTimeoutSeconds = 90;

class HttpConnection {
 public:
  // Connects to 127.0.0.1:port; with a CA file the connection is TLS, checked against it. Each
  // read or write waits at most `timeoutSeconds`.
  HttpConnection(int port, const std::string& caFile = {}, int timeoutSeconds = kDefaultTimeoutSeconds);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const;
  bool Send(const std::string& bytes);
  // Reads one response (status line, headers, Content-Length body); nullopt on close or time-out.
  std::optional<HttpResponse> Read();
  // True when the server closed the connection (reads EOF) within the time-out.
  bool ClosedByPeer();

 private:
  struct Impl;
  std::unique_ptr<Impl> mImpl;
};

// A POST of `body` with Content-Length, and a Referer unless it is empty.
std::string PostRequest(const std::string& body, const std::string& referer = "http://localhost/",
                        const std::string& extraHeaders = {});

// One request on a new connection.
std::optional<HttpResponse> Exchange(int port, const std::string& request, const std::string& caFile = {},
                                     int timeoutSeconds = kDefaultTimeoutSeconds);

}  // namespace kx::test
