/*
 * Derives a PeerKey from a pairing code with one SPAKE2 message each way over a socket.
 * pairing_key_exchange writes its own message before reading the peer's, so both sides can run it
 * at once. respond_key_exchange first reads the initiator's message, then obtains the code and
 * answers as side B. Both pass the fixed identity A and the prologue to Spake2, and a failed
 * finish is reported as an invalid exchange.
 */
#include "crypto/key_exchange.hpp"

#include "crypto/socket_io.hpp"
#include "crypto/spake2.hpp"
#include "i18n/context.hpp"

namespace quillet::crypto {

Result<PeerKey> pairing_key_exchange(int socket, HandshakeRole role, std::span<const uint8_t> code,
                                     std::span<const uint8_t> prologue) {
  const auto identity_a = std::span(reinterpret_cast<const uint8_t*>(kPairingIdentityA.data()),
                                    kPairingIdentityA.size());
  // The role picks the SPAKE2 side: the initiator is A, the responder B.
  auto exchange = Spake2::start(role == HandshakeRole::Initiator ? Spake2Side::A : Spake2Side::B,
                                code, identity_a, prologue);
  if (!exchange) return fail(std::move(exchange.error()));
  // Both sides write first: 33 bytes fit in any socket buffer, so neither blocks the other.
  if (auto written = write_exactly(socket, exchange->message()); !written) {
    return fail(std::move(written.error()));
  }
  // The peer's message has the same fixed 33-byte size as the one just written.
  std::array<uint8_t, 33> peer_message;
  if (auto read = read_exactly(socket, peer_message); !read) return fail(std::move(read.error()));
  auto key = exchange->finish(peer_message);
  // finish's own error is not passed on; only the invalid-exchange message is reported.
  if (!key) return fail(tr_error("crypto.invalid_exchange"));
  return *key;
}

Result<PeerKey> respond_key_exchange(int socket, const std::function<Result<std::string>()>& code,
                                     std::span<const uint8_t> prologue) {
  std::array<uint8_t, 33> peer_message;
  if (auto read = read_exactly(socket, peer_message); !read) return fail(std::move(read.error()));
  // The code is asked for only after A's message has arrived. Its error returns before this side
  // writes anything.
  auto password = code();
  if (!password) return fail(std::move(password.error()));
  const auto identity_a = std::span(reinterpret_cast<const uint8_t*>(kPairingIdentityA.data()),
                                    kPairingIdentityA.size());
  const auto password_bytes =
      std::span(reinterpret_cast<const uint8_t*>(password->data()), password->size());
  auto exchange = Spake2::start(Spake2Side::B, password_bytes, identity_a, prologue);
  if (!exchange) return fail(std::move(exchange.error()));
  if (auto written = write_exactly(socket, exchange->message()); !written) {
    return fail(std::move(written.error()));
  }
  auto key = exchange->finish(peer_message);
  if (!key) return fail(tr_error("crypto.invalid_exchange"));
  return *key;
}

}  // namespace quillet::crypto
