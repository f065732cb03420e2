#include "tests/support/EndpointFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/FileContents.h"

namespace kx::test {

bool WriteCertificateSet(const std::filesystem::path& dir, const std::string& passphrase) {
  const std::string d = dir.string();
  const std::string script =
      "set -e; cd '" + d +
      "'; "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out KestoRootCA.cer -subj /CN=KestoTestRoot "
      "-days 30 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign; "
      "openssl x509 -in KestoRootCA.cer -outform DER -out KestoRootCA.der; "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1; "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > server.ext; "
      "openssl x509 -req -in server.csr -CA KestoRootCA.cer -CAkey ca.key -CAcreateserial -days 30 "
      "-extfile server.ext -out KestoXHRServer.cer; "
      "openssl pkey -in server.key -aes256 -passout 'pass:" +
      passphrase +
      "' -out KestoXHRServer.key; "
      "rm -f ca.key server.key server.csr server.ext KestoRootCA.srl";
  const std::string command = "sh -c \"" + script + "\" >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

std::filesystem::path SharedCertificateSet() {
  const std::filesystem::path cache = KX_TEST_CACHE_DIR;
  const auto target = cache / "certificates";
  std::error_code ec;
  if (std::filesystem::exists(target / "KestoXHRServer.key", ec)) return target;
  std::filesystem::create_directories(cache, ec);
  std::string pattern = (cache / "certificates-XXXXXX").string();
  const std::filesystem::path staging = mkdtemp(pattern.data());
  if (!WriteCertificateSet(staging, "m7kq4vzt")) return {};
  std::filesystem::rename(staging, target, ec);  // another process may have won: use its set
  if (ec) std::filesystem::remove_all(staging, ec);
  return target;
}

std::vector<int> FreePorts(int count) {
  std::vector<int> fds;
  std::vector<int> ports;
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ports.push_back(ntohs(address.sin_port));
    fds.push_back(fd);
  }
  for (int fd : fds) close(fd);
  return ports;
}

PortHolder::PortHolder(int port) {
  mFd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(mFd, 1) != 0) {
    close(mFd);
    mFd = -1;
  }
}

PortHolder::~PortHolder() {
  if (mFd >= 0) close(mFd);
}

StderrCapture::StderrCapture() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kx-stderr-XXXXXX").string();
  const int fd = mkstemp(pattern.data());
  mFile = pattern;
  std::fflush(stderr);
  mSaved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  close(fd);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  dup2(mSaved, STDERR_FILENO);
  close(mSaved);
  std::error_code ec;
  std::filesystem::remove(mFile, ec);
}

std::string StderrCapture::text() const {
  std::fflush(stderr);
  return ReadFileText(mFile);
}

std::vector<std::string> ListeningAddresses(int port) {
  std::vector<std::string> found;
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, "%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state != "0A") continue;  // LISTEN
      const auto colon = local.rfind(':');
      if (local.substr(colon + 1) != portHex) continue;
      const std::string address = local.substr(0, colon);
      if (address == "0100007F") {
        found.push_back("127.0.0.1");
      } else if (address == "00000000") {
        found.push_back("0.0.0.0");
      } else {
        found.push_back(std::string(table).ends_with("6") ? "[" + address + "]" : address);
      }
    }
  }
  return found;
}

}  // namespace kx::test
