#pragma once

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "lib/error.hpp"
#include "lib/fd.hpp"
#include "lib/records.hpp"
#include "lib/socket_address.hpp"
#include "pairing/state.hpp"
#include "transport/registry.hpp"

namespace quillet::transport {

/// How long one TCP connect may take before the next address is tried.
inline constexpr std::chrono::seconds kConnectTimeout{1};

/// Where to connect: socket addresses tried in order, or an address text (the --connect text)
/// resolved when the worker starts.
using Endpoint = std::variant<std::vector<SocketAddress>, std::string>;

/// One outgoing connection that a connect cycle decided on.
struct ConnectRequest {
  pairing::HandshakeSecret secret;
  /// The computer expected at the other end; all zero when not known yet.
  DeviceId target;
  Endpoint endpoint;
};

/// The socket addresses of `endpoint`: the list itself, or the parsed text, else what the system
/// resolver gives for a "host:port" text (its error under `transport.resolve_failed`).
Result<std::vector<SocketAddress>> resolve_endpoint(const Endpoint& endpoint);

/// A TCP connection to `address`, or an error once `timeout` has passed. The socket is left
/// non-blocking and close-on-exec.
Result<UniqueFd> connect_with_timeout(const SocketAddress& address,
                                      std::chrono::milliseconds timeout = kConnectTimeout);

/// The first address of `endpoint` that accepts a TCP connection; else the last connect error, or
/// `transport.addresses_missing` when there is no address.
Result<UniqueFd> connect_first(const Endpoint& endpoint);

/// Tries each address of `endpoint` with a paired handshake for `target` until one succeeds;
/// stops early when the transport is stopping.
Status connect_paired(const Endpoint& endpoint, const DeviceId& target, const PeerKey& key,
                      const Transport& transport, const pairing::SharedPairing& pairing,
                      const IncomingSender& incoming);

/// Worker body for one outgoing request: connects, runs the handshake, logs a failure and
/// reports a failed pairing to the pairing state.
void run_outgoing(ConnectRequest request, const Transport& transport,
                  const pairing::SharedPairing& pairing, const IncomingSender& incoming);

}  // namespace quillet::transport
