// libwebsockets glue: gathers each POST body per connection, hands it to the intake and writes the
// answer. Runs on the service thread only.
#include "service/ServiceCallback.h"

#include <libwebsockets.h>
#include <openssl/crypto.h>

#include <charconv>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "service/OrbWebSocket.h"
#include "service/RequestIntake.h"
#include "service/ServiceLog.h"

namespace kx {
namespace {

constexpr int kHeaderSpace = 4096;

// State of the request being received on one connection. Lives on the heap; the library's
// per-connection area holds only the pointer.
struct Connection {
  std::string HttpRecvData;    // body gathered so far
  std::string referer;         // Referer of the pending POST (empty: absent or too long)
  int status = 0;              // 200 or more: an answer is pending
  bool closeAfterAnswer = false;
};

int ServiceCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in, std::size_t len) noexcept;

struct ConnectionSlot {
  Connection* connection;
};

Connection& ConnectionOf(void* user) {
  auto* slot = static_cast<ConnectionSlot*>(user);
  if (slot->connection == nullptr) slot->connection = new Connection();
  return *slot->connection;
}

void ReleaseConnection(void* user) {
  if (user == nullptr) return;
  auto* slot = static_cast<ConnectionSlot*>(user);
  delete slot->connection;
  slot->connection = nullptr;
}

std::string CopyHeader(lws* wsi, lws_token_indexes token, std::size_t capacity) {
  const int length = lws_hdr_total_length(wsi, token);
  if (length <= 0 || static_cast<std::size_t>(length) >= capacity) return {};
  std::string value(static_cast<std::size_t>(length) + 1, '\0');
  const int copied = lws_hdr_copy(wsi, value.data(), static_cast<int>(value.size()), token);
  if (copied < 0) return {};
  value.resize(static_cast<std::size_t>(copied));
  return value;
}

// Checks the request's Content-Length ourselves: the library converts it unchecked. Returns 0
// when the body may be read, else the status to answer at once.
int CheckContentLength(lws* wsi) {
  if (lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_CONTENT_LENGTH) <= 0) {
    // No length: the library cannot read a chunked body or one that ends with the connection.
    return 411;
  }
  const std::string text = CopyHeader(wsi, WSI_TOKEN_HTTP_CONTENT_LENGTH, 32);
  unsigned long long length = 0;
  const auto* end = text.data() + text.size();
  const auto [next, ec] = std::from_chars(text.data(), end, length);
  if (text.empty() || ec != std::errc() || next != end) return 400;
  if (length > kMaxRequestBody) return 413;
  return 0;
}

// Writes the pending answer of `connection` and resets it. Returns what the callback returns.
int WriteResponse(lws* wsi, Connection& connection, std::string& response) {
  const int status = connection.status;
  ServiceLog(LOG_INFO, "Response status: %d", status);
  if (status != 200) response = StatusPage(status);

  unsigned char headers[LWS_PRE + kHeaderSpace];
  std::memset(headers, 0, sizeof headers);
  unsigned char* p = headers + LWS_PRE;
  unsigned char* const end = headers + sizeof headers;
  auto name = [](const char* text) { return reinterpret_cast<const unsigned char*>(text); };
  auto value = [](const char* text) { return reinterpret_cast<const unsigned char*>(text); };
  const char* contentType = status == 200 ? "application/json" : "text/html";
  bool ok = lws_add_http_header_status(wsi, static_cast<unsigned int>(status), &p, end) == 0 &&
            lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_ACCESS_CONTROL_ALLOW_ORIGIN, value("*"), 1, &p, end) == 0 &&
            lws_add_http_header_by_name(wsi, name("Access-Control-Allow-Credentials:"), value("true"), 4, &p, end) == 0 &&
            lws_add_http_header_by_name(wsi, name("Access-Control-Allow-Private-Network:"), value("true"), 4, &p, end) == 0 &&
            // Pages that send Content-Type: application/json are preflighted; browsers refuse the
            // preflight unless the answer allows that header.
            lws_add_http_header_by_name(wsi, name("Access-Control-Allow-Headers:"), value("content-type"), 12, &p, end) == 0 &&
            lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_CONTENT_TYPE, value(contentType),
                                         static_cast<int>(std::strlen(contentType)), &p, end) == 0;
  if (ok) {
    // The length header is best effort: the body is written either way.
    if (lws_add_http_header_content_length(wsi, response.size(), &p, end) != 0) ServiceLog(LOG_ERR, "content length not added");
    if (connection.closeAfterAnswer) {
      ok = lws_add_http_header_by_token(wsi, WSI_TOKEN_CONNECTION, value("close"), 5, &p, end) == 0;
    }
  }
  ok = ok && lws_finalize_http_header(wsi, &p, end) == 0;
  ok = ok && lws_write(wsi, headers + LWS_PRE, static_cast<std::size_t>(p - (headers + LWS_PRE)), LWS_WRITE_HTTP_HEADERS) >= 0;
  connection.status = ok ? 0 : 1;

  if (!response.empty()) {
    std::vector<unsigned char> body(LWS_PRE + response.size());
    std::memcpy(body.data() + LWS_PRE, response.data(), response.size());
    lws_write(wsi, body.data() + LWS_PRE, response.size(), LWS_WRITE_HTTP);
  }
  response.clear();
  if (connection.closeAfterAnswer) return -1;
  return lws_http_transaction_completed(wsi) != 0 ? -1 : 0;
}

int OnHttp(lws* wsi, Connection& connection, std::size_t uriLength) {
  connection = Connection{};
  if (uriLength == 0) connection.status = 400;
  const bool isPost = lws_hdr_total_length(wsi, WSI_TOKEN_POST_URI) > 0;
  if (!isPost) {
    if (connection.status == 0) connection.status = 200;
    return 0;
  }
  connection.referer = CopyHeader(wsi, WSI_TOKEN_HTTP_REFERER, kRefererBufferSize);
  if (const int refused = CheckContentLength(wsi); refused != 0 && connection.status == 0) {
    ServiceLog(LOG_ERR, "Request body refused: %s",
               refused == 413 ? "larger than the limit" : refused == 411 ? "no Content-Length" : "bad Content-Length");
    connection.status = refused;
    connection.closeAfterAnswer = true;  // the body that follows is not read
  }
  return 0;
}

// Hands the gathered body to the intake; `response` receives the envelope.
void OnBodyComplete(Connection& connection, std::string& response) {
  OrbWebSocket* service = OrbWebSocket::Instance();
  std::string body;
  body.swap(connection.HttpRecvData);
  if (service == nullptr) {
    connection.status = 503;
    return;
  }
  service->HttpStatus = 0;
  HandleRequestBody(*service, body, connection.referer, response);
  // Bodies carry PINs and keys: wipe them before the memory is freed.
  OPENSSL_cleanse(body.data(), body.size());
  connection.status = service->HttpStatus < 200 ? 500 : service->HttpStatus;
  service->HttpStatus = 0;
}

int Callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, std::size_t len) {
  switch (reason) {
    case LWS_CALLBACK_HTTP_DROP_PROTOCOL:
    case LWS_CALLBACK_CLOSED_HTTP:
      ReleaseConnection(user);
      return 0;
    default:
      break;
  }
  if (user == nullptr || lws_get_context(wsi) == nullptr) return 0;
  std::string response;
  switch (reason) {
    case LWS_CALLBACK_HTTP: {
      Connection& connection = ConnectionOf(user);
      OnHttp(wsi, connection, len);
      if (connection.status >= 200) return WriteResponse(wsi, connection, response);
      return 0;
    }
    case LWS_CALLBACK_HTTP_BODY: {
      Connection& connection = ConnectionOf(user);
      if (connection.status >= 200) return 0;
      if (connection.HttpRecvData.size() + len > kMaxRequestBody) {
        connection.status = 413;
        connection.closeAfterAnswer = true;
        connection.HttpRecvData.clear();
        return WriteResponse(wsi, connection, response);
      }
      connection.HttpRecvData.append(static_cast<const char*>(in), len);
      return 0;
    }
    case LWS_CALLBACK_HTTP_BODY_COMPLETION: {
      Connection& connection = ConnectionOf(user);
      if (connection.status >= 200) return 0;
      OnBodyComplete(connection, response);
      return WriteResponse(wsi, connection, response);
    }
    default:
      return 0;
  }
}

const lws_protocols kProtocols[] = {
    {"http-only", &ServiceCallback, sizeof(ConnectionSlot), 0, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// The request callback. Returns 0, or -1 to close a connection whose request cannot be read
// further (a malformed or oversized Content-Length). Nothing thrown inside leaves it.
int ServiceCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in, std::size_t len) noexcept {
  try {
    return Callback(wsi, reason, user, in, len);
  } catch (const std::exception& e) {
    ServiceLog(LOG_ERR, "Request callback failed: %s", e.what());
  } catch (...) {
    ServiceLog(LOG_ERR, "Request callback failed");
  }
  return -1;
}

}  // namespace

const lws_protocols* ServiceProtocols() { return kProtocols; }

}  // namespace kx
