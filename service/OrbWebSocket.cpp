#include "service/OrbWebSocket.h"

#include <libwebsockets.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "base/BoundedFile.h"
#include "base/ServiceLog.h"
#include "crypto/OpenSslError.h"
#include "crypto/OpenSslPtr.h"
#include "crypto/PemFiles.h"
#include "service/LocalCertificates.h"
#include "service/ServiceCallback.h"
#include "service/TrustStore.h"

namespace {

// Checks what the TLS library will read, so that a bad key or pass phrase is reported as such
// rather than as five busy ports.
bool CheckServerFiles(const kx::CertificatePaths& files, const std::string& passphrase) {
  const kx::ServerKeyCheck check = kx::CheckServerKey(files, passphrase);
  switch (check.verdict) {
    case kx::ServerKeyVerdict::kUsable:
      return true;
    case kx::ServerKeyVerdict::kCertificateUnreadable:
      ServiceLog(LOG_ERR, "Server certificate %s cannot be read.", files.serverCer.c_str());
      break;
    case kx::ServerKeyVerdict::kCertificateNotPem:
      ServiceLog(LOG_ERR, "Server certificate %s is not a PEM certificate: %s", files.serverCer.c_str(),
                 check.reason.c_str());
      break;
    case kx::ServerKeyVerdict::kKeyUnreadable:
      ServiceLog(LOG_ERR, "Server key %s cannot be read.", files.serverKey.c_str());
      break;
    case kx::ServerKeyVerdict::kKeyNotDecrypted:
      ServiceLog(LOG_ERR, "Server key %s cannot be decrypted with the configured key pass phrase: %s",
                 files.serverKey.c_str(), check.reason.c_str());
      break;
    case kx::ServerKeyVerdict::kKeyNotOfCertificate:
      ServiceLog(LOG_ERR, "Server key %s does not belong to the server certificate.", files.serverKey.c_str());
      break;
  }
  return false;
}

// The server certificate chain of the PEM file `path` (the server's certificate first); empty when
// it holds none.
std::vector<kx::X509Ptr> ReadPemChain(const std::filesystem::path& path) {
  const std::string text = kx::ReadWholeFile(path);
  std::vector<kx::X509Ptr> chain;
  kx::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  while (bio) {
    kx::X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    chain.push_back(std::move(certificate));
  }
  ERR_clear_error();  // the end of the text
  return chain;
}

}  // namespace

// The request callback's protocol, its callback wrapped to keep the server's TLS context: the
// library hands it over while it makes the server (LWS_CALLBACK_OPENSSL_LOAD_EXTRA_SERVER_VERIFY_CERTS,
// `user` is the SSL_CTX), and offers no other way to reach it. The endpoint being made is the
// context's user pointer, set before the library makes its servers.
struct ServerTlsRecorder {
  static int Callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, std::size_t len) noexcept {
    if (reason == LWS_CALLBACK_OPENSSL_LOAD_EXTRA_SERVER_VERIFY_CERTS) {
      if (OrbWebSocket* service = OrbWebSocket::Of(wsi)) service->mServerTls = static_cast<SSL_CTX*>(user);
      return 0;
    }
    return kx::ServiceProtocols()[0].callback(wsi, reason, user, in, len);
  }
  static const lws_protocols* Protocols() {
    static const std::array<lws_protocols, 2> table = [] {
      std::array<lws_protocols, 2> made{};
      made[0] = kx::ServiceProtocols()[0];
      made[0].callback = &Callback;
      return made;
    }();
    return table.data();
  }
};

OrbWebSocket::OrbWebSocket(kx::DeploymentSettings settings, kx::Actions& actions)
    : protocols(ServerTlsRecorder::Protocols()), mSettings(std::move(settings)), mActions(actions) {}

OrbWebSocket::~OrbWebSocket() = default;

OrbWebSocket* OrbWebSocket::Of(lws* wsi) {
  lws_context* context = wsi != nullptr ? lws_get_context(wsi) : nullptr;
  return context != nullptr ? static_cast<OrbWebSocket*>(lws_context_user(context)) : nullptr;
}

lws_context* OrbWebSocket::CreateWebSocketContext(kx::TrustStore* trust, const kx::CertificatePaths& files,
                                                  std::span<const int> ports, int* boundPort) {
  lws_context_creation_info info;
  std::memset(&info, 0, sizeof info);
  info.protocols = protocols;
  info.user = this;  // what the callbacks reach through the context (Of)
  info.gid = -1;
  info.uid = -1;
  info.timeout_secs = 5;
  info.count_threads = 1;  // one service thread serves every connection
  info.pt_serv_buf_size = 655360;

  // Errors, warnings and notices of the library go to the system log. This library build also
  // compiles in its info, debug and parser messages (several lines per received byte), which would
  // flood the log and slow every request: those stay off.
  lws_set_log_level(LLL_ERR | LLL_WARN | LLL_NOTICE, lwsl_emit_syslog);

  if (trust != nullptr) {
    const auto der = kx::ReadWholeFileBytes(files.rootDer);
    if (der.empty()) {
      ServiceLog(LOG_ERR, "Root certificate %s cannot be read; the trust store is left alone.", files.rootDer.c_str());
    } else {
      kx::InstallAndTrustRoot(*trust, der);
    }
  }

  if (!CheckServerFiles(files, mSettings.keyPassphrase)) return nullptr;

  const std::string caPath = files.rootCer.string();
  const std::string certPath = files.serverCer.string();
  const std::string keyPath = files.serverKey.string();
  info.ssl_ca_filepath = caPath.c_str();
  info.ssl_cert_filepath = certPath.c_str();
  info.ssl_private_key_filepath = keyPath.c_str();
  info.ssl_private_key_password = mSettings.keyPassphrase.c_str();
  info.iface = "127.0.0.1";
  // TLS and plain HTTP on one port, IPv4 loopback only, HTTP/1.1 only.
  info.options = LWS_SERVER_OPTION_ALLOW_NON_SSL_ON_SSL_PORT | LWS_SERVER_OPTION_VALIDATE_UTF8 |
                 LWS_SERVER_OPTION_DISABLE_IPV6 | LWS_SERVER_OPTION_ALLOW_HTTP_ON_HTTPS_LISTENER;
  info.alpn = "http/1.1";
  // Only forward-secret AEAD suites: no CBC suite (their MAC-then-encrypt padding is what LUCKY13
  // times) nor static RSA key exchange in TLS 1.2, and the GCM and ChaCha20 suites of TLS 1.3.
  // Both key types are named: the agent's own server key is EC, a deployment may bring an RSA one.
  info.ssl_cipher_list =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
      "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";
  info.tls1_3_plus_cipher_list = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

  for (const int port : ports) {
    info.port = port;
    mServerTls = nullptr;
    if (lws_context* context = lws_create_context(&info)) {
      ServiceLog(LOG_INFO, "biding port %d", port);
      if (boundPort != nullptr) *boundPort = port;
      return context;
    }
  }
  mServerTls = nullptr;
  ServiceLog(LOG_ERR, "No port could be bound; the endpoint is not serving.");
  return nullptr;
}

bool OrbWebSocket::ReloadServerCertificate(const kx::CertificatePaths& files) {
  if (mServerTls == nullptr) {
    ServiceLog(LOG_ERR, "The server certificate cannot be reloaded: the server has no TLS context.");
    return false;
  }
  if (!CheckServerFiles(files, mSettings.keyPassphrase)) return false;
  std::vector<kx::X509Ptr> chain = ReadPemChain(files.serverCer);
  const kx::EvpPkeyPtr key = kx::ReadPemPrivateKey(files.serverKey, mSettings.keyPassphrase);
  if (chain.empty() || !key) {
    ERR_clear_error();
    ServiceLog(LOG_ERR, "The server certificate %s or its key changed while it was reloaded.", files.serverCer.c_str());
    return false;
  }
  struct FreeChain {
    void operator()(STACK_OF(X509) * certificates) const noexcept { sk_X509_pop_free(certificates, X509_free); }
  };
  std::unique_ptr<STACK_OF(X509), FreeChain> rest(sk_X509_new_null());
  for (std::size_t i = 1; rest && i < chain.size(); ++i) {
    if (sk_X509_push(rest.get(), chain[i].get()) > 0) static_cast<void>(chain[i].release());  // the stack owns it
  }
  // Certificate, key and chain replaced together; SSL objects already made keep their own.
  if (!rest || SSL_CTX_use_cert_and_key(mServerTls, chain.front().get(), key.get(), rest.get(), 1) != 1) {
    ServiceLog(LOG_ERR, "The server certificate %s cannot be loaded: %s", files.serverCer.c_str(),
               kx::OpenSslError("unknown reason").c_str());
    return false;
  }
  ServiceLog(LOG_INFO, "The server now serves the certificate %s.", files.serverCer.c_str());
  return true;
}
