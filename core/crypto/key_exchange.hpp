#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "crypto/noise.hpp"
#include "lib/error.hpp"
#include "lib/records.hpp"

namespace quillet::crypto {

/// SPAKE2 identity of side A (the initiator); side B's identity is the handshake prologue.
inline constexpr std::string_view kPairingIdentityA = "quillet numeric pairing v1";

/// Turns the pairing code that both users typed into a 32-byte key that only the two computers
/// know: one SPAKE2 message each way over `socket` (initiator = side A).
Result<PeerKey> pairing_key_exchange(int socket, HandshakeRole role, std::span<const uint8_t> code,
                                     std::span<const uint8_t> prologue);

/// Side B of the same exchange for a responder that sends nothing before the initiator has
/// committed to its guess: reads A's message, then asks `code` for the password (the caller
/// counts the attempt there; its error ends the exchange before anything is sent), then
/// sends B's message. The bytes on the wire are those of `pairing_key_exchange`.
Result<PeerKey> respond_key_exchange(int socket, const std::function<Result<std::string>()>& code,
                                     std::span<const uint8_t> prologue);

}  // namespace quillet::crypto
