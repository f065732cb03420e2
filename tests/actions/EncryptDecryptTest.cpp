// Encrypt and Decrypt with a single-DES key, their refusals, and a few requests over the real
// endpoint (plain HTTP on a free port, certificate set made with the openssl tool).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "EncryptionActionsFixture.h"
#include "service/ServiceThread.h"

namespace kx::test {
namespace {

using EncryptDecrypt = EncryptionActions;

// The key is 16 hexadecimal digits for 8 bytes, sent in lower case to encrypt and in upper case to
// decrypt. The expected ciphertext comes from the openssl tool, so an error made alike in both
// actions cannot cancel itself out.
TEST_F(EncryptDecrypt, DesKeyInEitherCaseEncryptsLikeTheTool) {
  const Bytes key = FromHex("0123456789ABCDEF");
  const Answer encrypted = Send("Encrypt", {{"key", "0123456789abcdef"}, {"source_data", "12345678"}});
  ASSERT_EQ(encrypted.code(), "0");
  EXPECT_EQ(encrypted.result().size(), 32u);  // 8 bytes and a whole padding block
  // OpenSSL 3 keeps single DES in its legacy provider. Naming a provider stops the default one
  // from loading by itself, so both are named.
  EXPECT_EQ(encrypted.result(),
            ToHex(ToolEncrypt("des-ecb", key, ToBytes("12345678"), "-provider legacy -provider default")));
  const Answer decrypted = Send("Decrypt", {{"key", "0123456789ABCDEF"}, {"source_data", encrypted.result()}});
  ASSERT_EQ(decrypted.code(), "0");
  EXPECT_EQ(decrypted.result(), "12345678");
}

// Three kinds of outcome are told apart: status 400 with code 0 for a missing or empty field,
// status 200 with an error code for a key or text that cannot be used, and code 0 without a result
// for plaintext that is not UTF-8.
TEST_F(EncryptDecrypt, RefusalsAndTheirCodes) {
  // Six bytes and two of padding fill one DES block, hence 16 digits. The cases below cut this
  // text: substr(1) leaves 15 digits, which is not whole bytes, and substr(2) leaves 7 bytes,
  // which is not a whole block.
  const std::string cipher = Send("Encrypt", {{"key", "0123456789ABCDEF"}, {"source_data", "secret"}}).result();
  ASSERT_EQ(cipher.size(), 16u);
  // Bytes that are not UTF-8 decrypt with code 0 but give no result.
  const Bytes notText =
      ToolEncrypt("des-ecb", FromHex("0123456789ABCDEF"), {0xFF, 0xFE, 0x41}, "-provider legacy -provider default");
  // The wrong-key case relies on the garbage it decrypts to not ending in valid padding, so
  // another key or plaintext there could change its code. The "session" case gets 0x3002 because
  // this test sends no ExchangeKey first.
  struct Case {
    const char* action;
    nlohmann::json data;
    int status;
    const char* code;
  } cases[] = {
      {"Encrypt", {{"key", "0123456789ABCDEF"}}, 400, "0"},
      {"Encrypt", {{"key", ""}, {"source_data", "x"}}, 400, "0"},
      {"Decrypt", {{"source_data", cipher}}, 400, "0"},
      {"Encrypt", {{"key", "0123456789ABCDE"}, {"source_data", "x"}}, 200, "0x3002"},
      {"Encrypt", {{"key", "0123456789ABCDEG"}, {"source_data", "x"}}, 200, "0x3002"},
      {"Decrypt", {{"key", "0123456789ABCDEF"}, {"source_data", cipher.substr(1)}}, 200, "0x3005"},
      {"Decrypt", {{"key", "0123456789ABCDEF"}, {"source_data", "zz" + cipher}}, 200, "0x3005"},
      {"Decrypt", {{"key", "FEDCBA9876543210"}, {"source_data", cipher}}, 200, "0x300E"},
      {"Decrypt", {{"key", "0123456789ABCDEF"}, {"source_data", cipher.substr(2)}}, 200, "0x300E"},
      {"Decrypt", {{"key", "session"}, {"source_data", cipher}}, 200, "0x3002"},
      {"Decrypt", {{"key", "0123456789ABCDEF"}, {"source_data", ToHex(notText)}}, 200, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.data.dump());
    const Answer answer = Send(c.action, c.data);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.code(), c.code);
    // Holds for the code 0 case too, where the missing result is the one sign that the plaintext
    // was not text.
    EXPECT_FALSE(answer.body.contains("result"));
  }
}

// ---- Over the real endpoint ------------------------------------------------------------------

int FreePort() {
  // The port in the address stays 0, so bind lets the system choose a free one and getsockname
  // reads it back. The socket is closed before returning so that the service can bind that port
  // itself.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  close(s);
  return ntohs(address.sin_port);
}

// One POST over plain HTTP; returns the status and the body.
std::pair<int, std::string> Post(int port, const std::string& body, const std::string& referer) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Status -1 means no connection was made, and 0 further down means no complete header arrived,
  // so neither can be mistaken for an HTTP status.
  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(s);
    return {-1, ""};
  }
  std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  if (!referer.empty()) request += "Referer: " + referer + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // MSG_NOSIGNAL turns a connection closed by the service into an error return instead of a
  // SIGPIPE that would end the test program.
  send(s, request.data(), request.size(), MSG_NOSIGNAL);
  // A service that stops answering makes recv fail after ten seconds, which ends the loop below
  // instead of hanging the test.
  timeval timeout{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t got = recv(s, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
    const std::size_t headerEnd = answer.find("\r\n\r\n");
    if (headerEnd == std::string::npos) continue;
    // Both spellings are 16 characters long with the colon and space, which is why the number is
    // read at + 16.
    const std::size_t lengthAt = answer.find("content-length: ");
    const std::size_t lengthAtUpper = answer.find("Content-Length: ");
    const std::size_t at = lengthAt != std::string::npos ? lengthAt : lengthAtUpper;
    // A match beyond the header end belongs to the body and is ignored. Without a length header,
    // reading goes on until the service closes or the timeout strikes.
    if (at != std::string::npos && at < headerEnd) {
      const std::size_t length = std::stoul(answer.substr(at + 16));
      if (answer.size() >= headerEnd + 4 + length) break;
    }
  }
  close(s);
  const std::size_t headerEnd = answer.find("\r\n\r\n");
  // Twelve characters cover "HTTP/1.1 200", whose status is the three digits from position 9.
  if (answer.size() < 12 || headerEnd == std::string::npos) return {0, answer};
  return {std::stoi(answer.substr(9, 3)), answer.substr(headerEnd + 4)};
}

// Runs key exchange, encryption and decryption as separate HTTP connections, so the session key
// has to outlive the connection that created it.
TEST_F(EncryptDecrypt, SessionRoundTripOverTheEndpoint) {
  // A certificate set for the endpoint: root, server certificate, server key under the pass phrase.
  const std::string d = sDir->path().string();
  CertificateFactory make(*sDir);
  make.SelfSigned("endpoint-root", "/CN=Endpoint Test Root", 2048, "-addext basicConstraints=critical,CA:TRUE");
  make.Issued("endpoint-server", "/CN=localhost", "endpoint-root", 2048);
  const std::string resources = d + "/resources";
  std::filesystem::create_directories(resources);
  const DeploymentSettings settings;
  const CertificatePaths files = CertificatePathsIn(resources);
  OpenSsl("x509 -in " + d + "/endpoint-root.pem -outform DER -out " + files.rootDer.string());
  OpenSsl("x509 -in " + d + "/endpoint-root.pem -out " + files.rootCer.string());
  OpenSsl("x509 -in " + d + "/endpoint-server.pem -out " + files.serverCer.string());
  // The key file is encrypted under the pass phrase from the same settings object that is handed
  // to the service, so the two must stay in step.
  OpenSsl("pkey -in " + d + "/endpoint-server.key -aes256 -passout pass:" + settings.keyPassphrase + " -out " +
          files.serverKey.string());

  ServiceThread thread;
  ServiceOptions options;
  options.settings = settings;
  options.files = files;
  options.ports = {FreePort()};
  options.actions = DefaultActionTable();
  const int port = thread.Start(std::move(options));
  ASSERT_GT(port, 0);

  // The body is parsed for status 200 alone; other answers give a null JSON value. The default
  // referer is a local page, and the last request replaces it.
  const auto post = [&](const nlohmann::json& request, const std::string& referer = "http://localhost/") {
    const auto [status, body] = Post(port, request.dump(), referer);
    return std::make_pair(status, status == 200 ? nlohmann::json::parse(body) : nlohmann::json());
  };
  const auto [exchangeStatus, exchanged] =
      post({{"action", "ExchangeKey"}, {"data", {{"certificate", Text("user.pem")}}}});
  ASSERT_EQ(exchangeStatus, 200);
  ASSERT_EQ(exchanged["error_code"], "0");
  // The exchange result is the session key encrypted for the user certificate, so the user's
  // private key recovers it. Its 32 bytes are what aes-256-ecb needs below.
  const Bytes sessionKey = ToolRsaDecrypt("user", FromHex(exchanged["result"]), "pkcs1");
  ASSERT_EQ(sessionKey.size(), 32u);

  // The action name and the word "Session" are deliberately in another case than elsewhere, and
  // both must still be recognised.
  const auto [encryptStatus, encrypted] =
      post({{"action", "encrypt"}, {"data", {{"key", "Session"}, {"source_data", "over the wire"}}}});
  ASSERT_EQ(encryptStatus, 200);
  EXPECT_EQ(encrypted["result"], ToHex(ToolEncrypt("aes-256-ecb", sessionKey, ToBytes("over the wire"))));
  const auto [decryptStatus, decrypted] =
      post({{"action", "Decrypt"}, {"data", {{"key", "session"}, {"source_data", encrypted["result"]}}}});
  ASSERT_EQ(decryptStatus, 200);
  EXPECT_EQ(decrypted["result"], "over the wire");

  const auto [oddStatus, odd] = post({{"action", "Decrypt"}, {"data", {{"key", "session"}, {"source_data", "ABC"}}}});
  EXPECT_EQ(oddStatus, 200);
  EXPECT_EQ(odd["error_code"], "0x3005");
  const auto [missingStatus, missing] = post({{"action", "Encrypt"}, {"data", {{"key", "session"}}}});
  EXPECT_EQ(missingStatus, 400);
  // The request is otherwise valid, so the foreign referer alone accounts for 0x1001, which
  // arrives with status 200.
  const auto [foreignStatus, foreign] =
      post({{"action", "Encrypt"}, {"data", {{"key", "session"}, {"source_data", "x"}}}}, "http://example.com/");
  EXPECT_EQ(foreignStatus, 200);
  EXPECT_EQ(foreign["error_code"], "0x1001");
  thread.Stop();
}

}  // namespace
}  // namespace kx::test
