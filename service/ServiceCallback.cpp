// libwebsockets glue: gathers each POST body per connection, parses it, hands it to the action
// worker (or answers it at once: GetAPIVersion, and 503 while another request's action runs) and
// writes the answer when the worker has made it. Runs on the service thread only.
#include "service/ServiceCallback.h"

#include <fcntl.h>
#include <libwebsockets.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/CoreDumps.h"
#include "base/ServiceLog.h"
#include "service/LocalPeer.h"
#include "service/OrbWebSocket.h"
#include "service/RequestIntake.h"
#include "service/SocketCounters.h"

namespace kx {
namespace {

constexpr int kHeaderSpace = 4096;
// A body over the limit but not over this is read and dropped before its 413 (see OnHttp).
constexpr unsigned long long kMaxDrainedBody = 2ull * kMaxRequestBody;

// Overwrites every byte `text` owns (its whole capacity) and empties it.
void Wipe(std::string& text) {
  OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

// Appends to a body that may hold PINs and keys. When the buffer must grow, the bytes move to a
// larger one here, left out of core dumps, and the old one is wiped before it is freed
// (std::string would free it as is).
void AppendWiped(std::string& body, const char* data, std::size_t length) {
  if (body.size() + length > body.capacity()) {
    std::string larger;
    larger.reserve(std::max(body.size() + length, 2 * body.capacity()));
    MarkDontDump(larger.data(), larger.capacity());  // every buffer of a body is made here
    larger.assign(body);
    Wipe(body);
    body.swap(larger);
  }
  body.append(data, length);
}

// State of the request being received on one connection. Lives on the heap; the library's
// per-connection area holds only the pointer.
struct Connection {
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { Wipe(HttpRecvData); }

  // Makes it ready for the next request on the connection; the body gathered so far is wiped.
  void Reset() {
    Wipe(HttpRecvData);
    referer.clear();
    origin.clear();
    status = 0;
    closeAfterAnswer = false;
    discardBody = false;
    busyAnswer = false;
    answerReady = false;
    Wipe(pendingAnswer);
  }

  std::string HttpRecvData;  // body gathered so far (wiped whenever it is dropped)
  std::string referer;       // Referer of the pending POST (empty: absent or too long)
  std::string origin;        // Origin of the pending POST (empty: absent or too long)
  int status = 0;            // 200 or more: an answer is pending
  bool closeAfterAnswer = false;
  bool discardBody = false;  // the body is read and dropped, then answered 413
  bool busyAnswer = false;   // the 503 of a request that came while another one's action ran
  // The worker has finished the connection's request: pendingAnswer (its envelope) and status
  // are written when the connection can take them.
  bool answerReady = false;
  std::string pendingAnswer;
  bool awaitingAction = false;  // the connection's request is with the worker
};

// What the service thread knows of each connection that has carried a request: how many bytes the
// library had taken from its socket when its last answer was written (nullopt: the kernel cannot
// tell). The library drops the per-connection area at the end of every transaction, so this is
// kept apart, until the library destroys the connection.
struct SocketMark {
  bool known = false;
  std::uint64_t bytes = 0;
};
thread_local std::unordered_map<const lws*, SocketMark> tConnectionsWithRequests;

// True for the first request on `wsi`; records that it has carried one.
bool FirstRequestOn(const lws* wsi) { return tConnectionsWithRequests.emplace(wsi, SocketMark{}).second; }

// Bytes the library has taken from the connection's socket so far.
std::optional<std::uint64_t> BytesTakenFromSocket(lws* wsi) { return BytesReadFromSocket(lws_get_socket_fd(wsi)); }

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
// when the body may be read, else the status to answer at once. `length` receives the length.
int CheckContentLength(lws* wsi, unsigned long long& length) {
  if (lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_CONTENT_LENGTH) <= 0) {
    // No length: the library cannot read a chunked body or one that ends with the connection.
    return 411;
  }
  const std::string text = CopyHeader(wsi, WSI_TOKEN_HTTP_CONTENT_LENGTH, 32);
  length = 0;
  const auto* end = text.data() + text.size();
  const auto [next, ec] = std::from_chars(text.data(), end, length);
  if (text.empty() || ec != std::errc() || next != end) return 400;
  if (length > kMaxRequestBody) return 413;
  return 0;
}

void NoteAnswerWritten(lws* wsi);

// Writes the pending answer of `connection` and resets it. Returns what the callback returns.
int WriteResponse(lws* wsi, Connection& connection, std::string& response) {
  const int status = connection.status;
  NoteAnswerWritten(wsi);
  ServiceLog(LOG_INFO, "Response status: %d", status);
  if (status != 200 && !connection.busyAnswer) response = StatusPage(status);

  unsigned char headers[LWS_PRE + kHeaderSpace];
  std::memset(headers, 0, sizeof headers);
  unsigned char* p = headers + LWS_PRE;
  unsigned char* const end = headers + sizeof headers;
  auto name = [](const char* text) { return reinterpret_cast<const unsigned char*>(text); };
  auto value = [](const char* text) { return reinterpret_cast<const unsigned char*>(text); };
  const char* contentType = status == 200 || connection.busyAnswer ? "application/json" : "text/html";
  bool ok =
      lws_add_http_header_status(wsi, static_cast<unsigned int>(status), &p, end) == 0 &&
      lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_ACCESS_CONTROL_ALLOW_ORIGIN, value("*"), 1, &p, end) == 0 &&
      lws_add_http_header_by_name(wsi, name("Access-Control-Allow-Credentials:"), value("true"), 4, &p, end) == 0 &&
      lws_add_http_header_by_name(wsi, name("Access-Control-Allow-Private-Network:"), value("true"), 4, &p, end) == 0 &&
      // Pages that send Content-Type: application/json are preflighted; browsers refuse the
      // preflight unless the answer allows that header.
      lws_add_http_header_by_name(wsi, name("Access-Control-Allow-Headers:"), value("content-type"), 12, &p, end) ==
          0 &&
      lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_CONTENT_TYPE, value(contentType),
                                   static_cast<int>(std::strlen(contentType)), &p, end) == 0 &&
      // A busy agent says when to ask again.
      (!connection.busyAnswer ||
       lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_RETRY_AFTER, value("1"), 1, &p, end) == 0);
  if (ok) {
    // The length header is best effort: the body is written either way.
    if (lws_add_http_header_content_length(wsi, response.size(), &p, end) != 0)
      ServiceLog(LOG_ERR, "content length not added");
    if (connection.closeAfterAnswer) {
      ok = lws_add_http_header_by_token(wsi, WSI_TOKEN_CONNECTION, value("close"), 5, &p, end) == 0;
    }
  }
  ok = ok && lws_finalize_http_header(wsi, &p, end) == 0;
  ok = ok && lws_write(wsi, headers + LWS_PRE, static_cast<std::size_t>(p - (headers + LWS_PRE)),
                       LWS_WRITE_HTTP_HEADERS) >= 0;
  connection.status = ok ? 0 : 1;

  if (!response.empty()) {
    std::vector<unsigned char> body(LWS_PRE + response.size());
    std::memcpy(body.data() + LWS_PRE, response.data(), response.size());
    lws_write(wsi, body.data() + LWS_PRE, response.size(), LWS_WRITE_HTTP);
  }
  response.clear();
  if (connection.closeAfterAnswer) {
    // Input the library still holds for this connection is never read now. Without this, a TLS
    // connection waiting for its close would keep that input up for service at every step (the
    // service thread would spin until the peer closes) and look like pending input of others.
    lws_rx_flow_control(wsi, 0);
    return -1;
  }
  return lws_http_transaction_completed(wsi) != 0 ? -1 : 0;
}

// Whether the request just parsed on `wsi` came pipelined behind its connection's previous one, out
// of the library's own buffer of left-over bytes. libwebsockets 4.1 reads the body of such a POST
// from the start of that buffer, that is from its own request line, and then loops inside the
// service step for ever without consuming anything.
//
// The library offers no view of one connection's buffer. Two facts together tell it: the library
// holds input it has not handed to any callback yet (it answers that for all connections at once),
// and this connection's socket has given the library no byte since its previous answer was written
// (so the request was already in the library's hands then). A client that waits for each answer
// before it sends the next request always gives new bytes, whatever other connections hold. Where
// the kernel cannot count a connection's bytes, the first fact alone decides. The first request of
// a connection is never behind another one on it.
bool PipelinedOnItsConnection(lws* wsi, bool firstOnConnection) {
  if (firstOnConnection) return false;
  const auto known = tConnectionsWithRequests.find(wsi);
  const std::optional<std::uint64_t> takenNow = BytesTakenFromSocket(wsi);
  if (known != tConnectionsWithRequests.end() && known->second.known && takenNow && *takenNow != known->second.bytes)
    return false;
  return lws_service_adjust_timeout(lws_get_context(wsi), 1, static_cast<int>(lws_get_tsi(wsi))) == 0;
}

// Records, when an answer is written, how many bytes the connection's socket has given so far.
void NoteAnswerWritten(lws* wsi) {
  if (const auto known = tConnectionsWithRequests.find(wsi); known != tConnectionsWithRequests.end()) {
    const std::optional<std::uint64_t> taken = BytesTakenFromSocket(wsi);
    known->second = SocketMark{taken.has_value(), taken.value_or(0)};
  }
}

void OnHttp(lws* wsi, Connection& connection, std::size_t uriLength) {
  if (connection.awaitingAction) {
    // A request sent on the connection before the answer to its previous one (which the worker
    // is still making): answered 503 and the connection closed, as other pipelined POSTs are.
    ServiceLog(LOG_ERR, "Request refused: sent before the answer to the connection's previous request");
    connection.status = 503;
    connection.closeAfterAnswer = true;
    return;
  }
  connection.Reset();
  const bool firstOnConnection = FirstRequestOn(wsi);
  if (uriLength == 0) connection.status = 400;
  const bool isPost = lws_hdr_total_length(wsi, WSI_TOKEN_POST_URI) > 0;
  if (!isPost) {
    if (connection.status == 0) connection.status = 200;
    return;
  }
  connection.referer = CopyHeader(wsi, WSI_TOKEN_HTTP_REFERER, kRefererBufferSize);
  connection.origin = CopyHeader(wsi, WSI_TOKEN_ORIGIN, kRefererBufferSize);
  unsigned long long length = 0;
  const int refused = CheckContentLength(wsi, length);
  const bool pipelinedBody = length > 0 && PipelinedOnItsConnection(wsi, firstOnConnection);
  if (refused == 413 && connection.status == 0 && length <= kMaxDrainedBody && !pipelinedBody) {
    // A client (a browser above all) that is still sending its body when the connection is closed
    // gets a reset instead of the answer. A body of moderate size is therefore read and dropped,
    // and answered 413 once it is complete.
    ServiceLog(LOG_ERR, "Request body refused: larger than the limit");
    connection.discardBody = true;
    connection.closeAfterAnswer = true;
    return;
  }
  if (refused != 0 && connection.status == 0) {
    ServiceLog(LOG_ERR, "Request body refused: %s",
               refused == 413   ? "larger than the limit"
               : refused == 411 ? "no Content-Length"
                                : "bad Content-Length");
    connection.status = refused;
    connection.closeAfterAnswer = true;  // the body that follows is not read
    return;
  }
  if (connection.status == 0 && pipelinedBody) {
    // A POST pipelined behind another request cannot be read correctly by the library: it is
    // answered 503 at once and the connection closed (returning non-zero here is the one safe way
    // out before the library starts reading its body). The client may send it again on a new
    // connection. Requests without a body (GET, OPTIONS, empty POST) are served pipelined.
    ServiceLog(LOG_ERR, "Request refused: a POST with a body pipelined behind another request");
    connection.status = 503;
    connection.closeAfterAnswer = true;
  }
}

// Parses the gathered body and answers it, or hands it to the endpoint's action worker: true when
// it went there (its answer is written later, DeliverFinishedAction), else `response` receives
// the envelope. GetAPIVersion is answered here; while another request's action runs, every other
// request gets 503 at once.
bool OnBodyComplete(lws* wsi, Connection& connection, std::string& response) {
  OrbWebSocket* service = OrbWebSocket::Of(wsi);
  const int fd = lws_get_socket_fd(wsi);
  std::string body;
  body.swap(connection.HttpRecvData);
  if (service == nullptr) {
    Wipe(body);
    connection.status = 503;
    return false;
  }
  nlohmann::json request;
  // The parsed request holds copies of the PINs and keys of the body: wiped however this ends.
  const JsonWiper wipeRequest(request);
  int status = ParseRequestBody(body, request);
  // Bodies carry PINs and keys: wipe them before the memory is freed.
  Wipe(body);
  if (status == 0) {
    ActionWorker& worker = service->worker();
    if (IsAgentRequest(request)) {
      // Answered here, busy or not: the agent's own facts need neither the token nor the session.
      status = AnswerAgentRequest(*service, request, connection.referer, response, connection.origin);
    } else if (worker.busy()) {
      status = AnswerWhileBusy(*service, request, connection.referer, response, connection.origin);
      connection.busyAnswer = status == 503;
    } else {
      auto job = std::make_unique<ActionWorker::Job>();
      job->wsi = wsi;
      job->request = std::move(request);
      job->referer = connection.referer;
      job->origin = connection.origin;
      // The worker asks whether the page gave up through a socket of its own: the library may
      // close this one meanwhile, and its number may then name another connection.
      job->connection = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
      if (worker.Start(lws_get_context(wsi), std::move(job))) {
        // No time-out while the action runs (a person may take minutes). (Input of the
        // connection is not paused: libwebsockets 4.1 then never reports it writable again.)
        lws_set_timeout(wsi, NO_PENDING_TIMEOUT, 0);
        connection.awaitingAction = true;
        return true;
      }
      status = 500;  // not reached: the worker was free
    }
  }
  connection.status = status < 200 ? 500 : status;
  return false;
}

// The worker has finished a request (the library's wait was cancelled): its answer is written when
// its connection can take it, unless that connection has closed meanwhile.
void DeliverFinishedAction(lws* wsi) {
  OrbWebSocket* service = OrbWebSocket::Of(wsi);
  if (service == nullptr) return;
  std::unique_ptr<ActionWorker::Job> job = service->worker().TakeFinished();
  if (!job || job->connectionGone) return;
  void* user = lws_wsi_user(job->wsi);
  if (user == nullptr) return;
  Connection& connection = ConnectionOf(user);
  connection.status = job->status < 200 ? 500 : job->status;
  connection.pendingAnswer.swap(job->response);
  connection.answerReady = true;
  lws_callback_on_writable(job->wsi);
}

// A new connection, before any byte of it is read: only a socket of the agent's own user may talk
// to the agent. Any other user's connection is closed at once (non-zero), logged once.
int FilterConnection(void* in) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(in));
  const uid_t self = geteuid();
  const std::optional<uid_t> owner = ConnectionPeerOwner(fd);
  if (owner && *owner == self) return 0;
  if (owner) {
    ServiceLog(LOG_WARNING, "Connection refused: it comes from user id %u, not from this agent's user id %u",
               static_cast<unsigned>(*owner), static_cast<unsigned>(self));
  } else {
    ServiceLog(LOG_WARNING, "Connection refused: the user at its other end cannot be told");
  }
  return 1;
}

int Callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, std::size_t len) {
  switch (reason) {
    case LWS_CALLBACK_FILTER_NETWORK_CONNECTION:
      return FilterConnection(in);
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
      // The endpoint serves HTTP only: a WebSocket upgrade, from whatever Origin, is never
      // answered 101; the library closes its connection.
      ServiceLog(LOG_WARNING, "WebSocket upgrade refused: the endpoint serves HTTP only");
      return 1;
    case LWS_CALLBACK_HTTP_DROP_PROTOCOL:
    case LWS_CALLBACK_CLOSED_HTTP:
      ReleaseConnection(user);
      return 0;
    case LWS_CALLBACK_WSI_DESTROY:
      // The last word on every connection (the library makes it for all of them), before its
      // memory can serve another one: a request of it with the worker gets no answer.
      if (OrbWebSocket* service = OrbWebSocket::Of(wsi); service != nullptr) service->worker().ConnectionClosed(wsi);
      tConnectionsWithRequests.erase(wsi);
      return 0;
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
      DeliverFinishedAction(wsi);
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
      if (connection.status >= 200 || connection.discardBody) return 0;
      if (connection.HttpRecvData.size() + len > kMaxRequestBody) {
        connection.status = 413;
        connection.closeAfterAnswer = true;
        Wipe(connection.HttpRecvData);
        return WriteResponse(wsi, connection, response);
      }
      AppendWiped(connection.HttpRecvData, static_cast<const char*>(in), len);
      return 0;
    }
    case LWS_CALLBACK_HTTP_BODY_COMPLETION: {
      Connection& connection = ConnectionOf(user);
      if (connection.status >= 200) return 0;
      if (connection.discardBody) {
        connection.status = 413;
        return WriteResponse(wsi, connection, response);
      }
      if (OnBodyComplete(wsi, connection, response)) return 0;  // answered when the worker is done
      return WriteResponse(wsi, connection, response);
    }
    case LWS_CALLBACK_HTTP_WRITEABLE: {
      // Only a connection whose request the worker has answered has anything to write.
      const auto* slot = static_cast<ConnectionSlot*>(user);
      if (slot->connection == nullptr || !slot->connection->answerReady) return 0;
      Connection& connection = *slot->connection;
      connection.answerReady = false;
      connection.awaitingAction = false;
      response.swap(connection.pendingAnswer);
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
