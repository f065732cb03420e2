// While a dialog waits for the user, the endpoint goes on serving: 1,000 connections, plain and TLS,
// each send GetAPIVersion during the wait, and every one is answered while the dialog is still open
// (its action holds the action thread only). Connections
// that send random bytes, half a TLS handshake or nothing at all are survived too, and the agent
// still ends at once on SIGTERM. The agent runs with a desktop session's usual limit of 1,024 open
// files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <iterator>
#include <memory>
#include <random>
#include <vector>

#include "crypto/OpenSslPtr.h"
#include "kx_version.h"
#include "tests/app/AgentOnXvfb.h"
#include "tests/support/FileContents.h"

namespace {

using kx::test::AgentOnXvfb;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 1000;
constexpr rlim_t kDesktopFileLimit = 1024;
const std::string kRequest = kx::test::PostRequest(R"({"action":"GetAPIVersion"})");

void SetSoftFileLimit(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

int ConnectTo(int port, bool nonBlocking) {
  const int fd = socket(AF_INET, SOCK_STREAM | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// The first bytes a TLS client sends: its ClientHello, taken from a client that writes to memory.
using kx::SslCtxPtr;
using kx::SslPtr;

std::string ClientHello() {
  const SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  const SslPtr ssl(SSL_new(ctx.get()));
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), out);  // the SSL owns both
  SSL_set_connect_state(ssl.get());
  SSL_do_handshake(ssl.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// One GetAPIVersion client on a non-blocking socket, plain or TLS, moved on by a poll loop.
class Client {
 public:
  Client(int port, SSL_CTX* tls) : mFd(ConnectTo(port, true)), mOut(kRequest) {
    if (mFd >= 0 && tls != nullptr) {
      mSsl = SSL_new(tls);
      SSL_set_fd(mSsl, mFd);
      SSL_set_connect_state(mSsl);
      SSL_set1_host(mSsl, "127.0.0.1");
    }
    mEvents = mFd >= 0 ? POLLOUT : 0;
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int fd() const { return mFd; }
  short events() const { return mEvents; }
  bool finished() const { return mFd < 0; }
  const std::string& answer() const { return mIn; }
  const std::string& failure() const { return mFailure; }

  // Does what the socket allows now; sets the events to wait for next.
  void Step() {
    if (mFd < 0) return;
    if (mSsl != nullptr && !mHandshaken) {
      const int r = SSL_do_handshake(mSsl);
      if (r == 1) {
        mHandshaken = true;
      } else {
        Wait(r, "handshake");
        return;
      }
    }
    while (!mOut.empty()) {
      const long n = mSsl ? SSL_write(mSsl, mOut.data(), static_cast<int>(mOut.size()))
                          : send(mFd, mOut.data(), mOut.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        Wait(static_cast<int>(n), "write");
        return;
      }
      mOut.erase(0, static_cast<std::size_t>(n));
    }
    char buffer[16384];
    for (;;) {
      const long n = mSsl ? SSL_read(mSsl, buffer, sizeof buffer) : recv(mFd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        if (n == 0 && !mSsl) return Fail("closed before the answer was complete");
        Wait(static_cast<int>(n), "read");
        return;
      }
      mIn.append(buffer, static_cast<std::size_t>(n));
      if (Complete()) return Close();
    }
  }

 private:
  bool Complete() const {
    const auto end = mIn.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = mIn.substr(0, end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = head.find("content-length: ");
    if (at == std::string::npos) return true;  // only the header is checked then
    return mIn.size() >= end + 4 + std::stoul(head.substr(at + 16));
  }
  void Wait(int result, const char* what) {
    if (mSsl != nullptr) {
      const int error = SSL_get_error(mSsl, result);
      if (error == SSL_ERROR_WANT_READ)
        mEvents = POLLIN;
      else if (error == SSL_ERROR_WANT_WRITE)
        mEvents = POLLOUT;
      else
        Fail(std::string(what) + " failed (TLS error " + std::to_string(error) + ")");
      return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN) {
      mEvents = mOut.empty() ? POLLIN : POLLOUT;
      return;
    }
    Fail(std::string(what) + " failed: " + std::strerror(errno));
  }
  void Fail(const std::string& why) {
    mFailure = why;
    Close();
  }
  void Close() {
    if (mSsl != nullptr) SSL_free(mSsl);
    mSsl = nullptr;
    if (mFd >= 0) close(mFd);
    mFd = -1;
  }

  int mFd;
  SSL* mSsl = nullptr;
  bool mHandshaken = false;
  std::string mOut;
  std::string mIn;
  std::string mFailure;
  short mEvents = 0;
};

// Moves every client on until all have finished or `limit` has passed.
void RunClients(std::vector<std::unique_ptr<Client>>& clients, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  std::vector<pollfd> fds;
  std::vector<Client*> owners;
  while (Clock::now() < deadline) {
    fds.clear();
    owners.clear();
    for (auto& client : clients) {
      if (client->finished()) continue;
      fds.push_back({client->fd(), client->events(), 0});
      owners.push_back(client.get());
    }
    if (fds.empty()) return;
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) owners[i]->Step();
    }
  }
}

class AgentFloodedWhileADialogWaits : public AgentOnXvfb {
 protected:
  static void SetUpTestSuite() { SetSoftFileLimit(4 * kClients); }
  // The agent gets a desktop session's usual soft limit; it must make room for itself. Its log
  // (copied to standard error) goes to a file.
  void ChildEnvironment() override {
    SetSoftFileLimit(kDesktopFileLimit);
    const int log = open(AgentLog().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log >= 0) dup2(log, STDERR_FILENO);
  }
  std::filesystem::path AgentLog() const { return dir.path() / "agent.log"; }
  std::string AgentLogText() const { return kx::test::ReadFileText(AgentLog()); }
};

TEST_F(AgentFloodedWhileADialogWaits, EveryRequestIsAnsweredWhileTheDialogWaits) {
  std::filesystem::remove(state);
  auto dialog = Send(R"({"action":"ShowGR"})");
  ASSERT_FALSE(ReadState().empty());
  ASSERT_FALSE(FocusKeypad("Security Keypad").empty());

  // Connections that are no clients, five of each: random bytes, half a TLS handshake, its first
  // bytes only, nothing at all. They stay open until the agent is stopped.
  std::vector<int> odd;
  std::mt19937 random(7);
  const std::string hello = ClientHello();
  ASSERT_GT(hello.size(), 16u);
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const std::string oddKinds[] = {
      noise, noise.substr(0, 100), hello.substr(0, hello.size() / 2), hello.substr(0, 3), std::string(), std::string()};
  for (int i = 0; i < 30; ++i) {
    const std::string& bytes = oddKinds[i % 6];
    const int fd = ConnectTo(port, false);
    ASSERT_GE(fd, 0);
    if (!bytes.empty()) {
      ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    odd.push_back(fd);
  }

  // The clients, every other one over TLS.
  const SslCtxPtr tls(SSL_CTX_new(TLS_client_method()));
  ASSERT_EQ(SSL_CTX_load_verify_locations(tls.get(), (dir.path() / "KestoRootCA.cer").c_str(), nullptr), 1);
  SSL_CTX_set_verify(tls.get(), SSL_VERIFY_PEER, nullptr);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(port, i % 2 == 1 ? tls.get() : nullptr));
    ASSERT_GE(clients.back()->fd(), 0) << "client " << i << ": " << std::strerror(errno);
    clients.back()->Step();
  }
  // Every one is answered while the user has not ended the dialog.
  RunClients(clients, 30s);
  ASSERT_EQ(dialog.wait_for(0s), std::future_status::timeout) << "the dialog ended by itself";
  Screenshot("agent-flooded-keypad-waits");
  const auto expected = nlohmann::json{{"action", "GetAPIVersion"}, {"error_code", "0"}, {"result", KX_VERSION}};
  int answered = 0;
  for (int i = 0; i < kClients; ++i) {
    const Client& client = *clients[static_cast<std::size_t>(i)];
    const std::string& text = client.answer();
    const auto body = text.find("\r\n\r\n");
    const bool ok = text.rfind("HTTP/1.1 200 ", 0) == 0 && body != std::string::npos &&
                    nlohmann::json::parse(text.substr(body + 4), nullptr, false) == expected;
    if (ok) {
      ++answered;
    } else if (kClients - answered < 5 || i < 5) {
      ADD_FAILURE() << "client " << i << (i % 2 ? " (TLS)" : " (plain)") << ": " << client.failure()
                    << " answer: " << text.substr(0, 200);
    }
  }
  EXPECT_EQ(answered, kClients);

  FocusKeypad("Security Keypad");
  X("xdotool key Escape");
  ASSERT_EQ(dialog.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(dialog.get(), "0x1");

  // Still serving, plain and TLS.
  for (const std::string& ca : {std::string(), (dir.path() / "KestoRootCA.cer").string()}) {
    const auto response = kx::test::Exchange(port, kRequest, ca);
    ASSERT_TRUE(response) << (ca.empty() ? "plain" : "TLS");
    EXPECT_EQ(nlohmann::json::parse(response->body, nullptr, false), expected);
  }

  // SIGTERM ends it within a second, with the odd connections still open.
  const auto stopping = Clock::now();
  const int status = StopAgent();
  EXPECT_LT(Clock::now() - stopping, 1s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const int fd : odd) close(fd);

  // The agent never ran out of descriptors on the way (the library logs failed accepts).
  const std::string log = AgentLogText();
  EXPECT_NE(log.find("biding port"), std::string::npos);
  for (const char* sign : {"accept: errno", "Too many fds", "is too high"}) {
    EXPECT_EQ(log.find(sign), std::string::npos) << sign << "\n"
                                                 << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  }
}

}  // namespace
