#pragma once
// The request callback of the "http-only" protocol and the protocol table.
struct lws_protocols;

namespace kx {

// The protocol table handed to the server context: "http-only", then the terminator.
const lws_protocols* ServiceProtocols();

}  // namespace kx
