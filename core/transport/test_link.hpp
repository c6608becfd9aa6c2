#pragma once

// Test helpers: real registered connections over a socket pair with a finished Noise handshake.

#include <gtest/gtest.h>

#include <future>
#include <string_view>
#include <vector>

#include "crypto/channel.hpp"
#include "crypto/test_sockets.hpp"
#include "lib/wire.hpp"
#include "transport/registry.hpp"

namespace quillet::transport::testing {

/// The far end of a registered connection, played by a test.
struct Peer {
  UniqueFd socket;
  crypto::ChannelHalf sending;
  crypto::ChannelHalf receiving;

  /// Sends one message to the registered side.
  Status send(const wire::WireMessage& message) {
    auto bytes = wire::serialize_message(message);
    return crypto::send_message(sending, socket.get(), *bytes);
  }
  /// Receives the next message from the registered side.
  Result<wire::WireMessage> receive() {
    auto bytes = crypto::receive_message(receiving, socket.get());
    if (!bytes) return fail(bytes.error());
    return wire::deserialize_message(*bytes);
  }
};

/// One side's socket and halves, ready to register, and the other side.
struct Link {
  UniqueFd socket;
  crypto::ChannelHalf sending;
  crypto::ChannelHalf receiving;
  Peer peer;
};

/// Two ends of a fresh connection after a Noise handshake.
inline Link make_link() {
  auto pair = crypto::testing::socket_pair();
  const PeerKey key{};
  const std::vector<uint8_t> prologue = {1, 2, 3};
  auto far = std::async(std::launch::async, [&] {
    return crypto::noise_handshake(pair.b.get(), HandshakeRole::Responder, key, prologue);
  });
  auto near = crypto::noise_handshake(pair.a.get(), HandshakeRole::Initiator, key, prologue);
  auto far_halves = far.get();
  EXPECT_TRUE(near && far_halves);
  return Link{std::move(pair.a), std::move(near->first), std::move(near->second),
              Peer{std::move(pair.b), std::move(far_halves->first), std::move(far_halves->second)}};
}

/// Registers `link`'s near side in `transport` as a connection to `device`; returns the far side.
inline Peer register_link(Link link, const Transport& transport, const DeviceId& device,
                          IncomingSender events) {
  EXPECT_TRUE(register_connection(std::move(link.socket), device, "peer", std::move(link.sending),
                                  std::move(link.receiving), transport, std::move(events)));
  return std::move(link.peer);
}

/// Joins two registries: each registers its end of one connection to the other's device.
inline void join_registries(const Transport& a, const DeviceId& a_id, IncomingSender a_events,
                            const Transport& b, const DeviceId& b_id, IncomingSender b_events) {
  Link link = make_link();
  EXPECT_TRUE(register_connection(std::move(link.socket), b_id, "b", std::move(link.sending),
                                  std::move(link.receiving), a, std::move(a_events)));
  EXPECT_TRUE(register_connection(std::move(link.peer.socket), a_id, "a",
                                  std::move(link.peer.sending), std::move(link.peer.receiving), b,
                                  std::move(b_events)));
}

}  // namespace quillet::transport::testing
