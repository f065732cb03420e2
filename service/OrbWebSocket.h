#pragma once
// The endpoint: the server context on 127.0.0.1, the deployment settings and the actions it
// dispatches to. Created once on the service thread; every request callback runs on that thread,
// one request at a time. It knows the actions only through their table (actions/ActionTable.h).
#include <span>

#include "actions/ActionTable.h"
#include "base/Settings.h"

struct lws_context;
struct lws_protocols;
struct ssl_ctx_st;

namespace kx {
class TrustStore;
}

class OrbWebSocket {
 public:
  // Makes the endpoint and makes it the one the request callback uses (replacing any earlier
  // one). `actions` (which must outlive it) runs the actions; `settings` are the deployment's.
  OrbWebSocket(kx::DeploymentSettings settings, kx::Actions& actions);
  ~OrbWebSocket();
  OrbWebSocket(const OrbWebSocket&) = delete;
  OrbWebSocket& operator=(const OrbWebSocket&) = delete;

  // The object the request callback reaches; null before the first one is made.
  static OrbWebSocket* Instance();

  // Installs and trusts the root certificate through `trust` (may be null: step skipped), then
  // creates the server context on the first free port of `ports`. Null when none could be bound
  // or the certificate, key or pass phrase was refused. `boundPort` receives the port.
  lws_context* CreateWebSocketContext(kx::TrustStore* trust, const kx::CertificatePaths& files,
                                      std::span<const int> ports, int* boundPort = nullptr);

  // Loads the server certificate and key of `files` (the key decrypted with the settings' pass
  // phrase) into the running server context: connections made from now on are served with them,
  // those already open go on with theirs. False, the context left as it was, when the files are not
  // usable (logged) or there is no server context. Service thread only.
  bool ReloadServerCertificate(const kx::CertificatePaths& files);

  const lws_protocols* protocols;  // the protocol table handed to the server context

  const kx::DeploymentSettings& settings() const { return mSettings; }
  kx::Actions& actions() const { return mActions; }

 private:
  friend struct ServerTlsRecorder;
  kx::DeploymentSettings mSettings;
  kx::Actions& mActions;
  // The TLS context of the server the library made (null before and when making it failed); the
  // library owns it. Only touched on the service thread.
  ssl_ctx_st* mServerTls = nullptr;
};
