#pragma once
// The endpoint: the server context on 127.0.0.1, the deployment settings, the actions it
// dispatches to and the thread that runs them (service/ActionWorker.h). Created on the service
// thread; every request callback of its server context runs on that thread and reaches it as the
// context's user pointer; the actions run on the worker's thread, one request at a time. It knows
// the actions only through their table (actions/ActionTable.h).
#include <span>

#include "actions/ActionTable.h"
#include "base/Settings.h"
#include "service/ActionWorker.h"

struct lws;
struct lws_context;
struct lws_protocols;
struct ssl_ctx_st;

namespace kx {
class TrustStore;
}

class OrbWebSocket {
 public:
  // `actions` (which must outlive it) runs the actions; `settings` are the deployment's. Several may
  // live at once, each with server contexts of its own.
  OrbWebSocket(kx::DeploymentSettings settings, kx::Actions& actions);
  ~OrbWebSocket();
  OrbWebSocket(const OrbWebSocket&) = delete;
  OrbWebSocket& operator=(const OrbWebSocket&) = delete;

  // The endpoint whose server context `wsi` belongs to: the context's user pointer; null for a
  // connection of a context that no endpoint made.
  static OrbWebSocket* Of(lws* wsi);

  // Installs and trusts the root certificate through `trust` (may be null: step skipped), then
  // creates the server context on the first free port of `ports`, this endpoint its user pointer
  // (the endpoint must outlive it). Null when none could be bound or the certificate, key or pass
  // phrase was refused. `boundPort` receives the port.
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
  // The thread that runs the actions. Stop it (ActionWorker::Stop) before the server context goes.
  kx::ActionWorker& worker() { return mWorker; }

 private:
  friend struct ServerTlsRecorder;
  kx::DeploymentSettings mSettings;
  kx::Actions& mActions;
  // The TLS context of the server the library made (null before and when making it failed); the
  // library owns it. Only touched on the service thread.
  ssl_ctx_st* mServerTls = nullptr;
  kx::ActionWorker mWorker{*this};  // last: stopped before the rest goes
};
