#pragma once

#include <cstdint>
#include <span>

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

}  // namespace quillet::crypto
