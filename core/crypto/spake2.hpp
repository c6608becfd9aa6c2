#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "lib/error.hpp"

namespace quillet::crypto {

/// Which side of the two-sided exchange this computer plays (the connection's initiator is A).
enum class Spake2Side { A, B };

/// One side of a SPAKE2 exchange in progress over the Ed25519 group, compatible with
/// python-spake2's `SPAKE2_A` / `SPAKE2_B`.
class Spake2 {
 public:
  /// Starts with a random scalar from the OS random source (through libsodium).
  static Result<Spake2> start(Spake2Side side, std::span<const uint8_t> password,
                              std::span<const uint8_t> id_a, std::span<const uint8_t> id_b);
  /// Test seam: starts with a given 32-byte little-endian scalar (already reduced).
  static Result<Spake2> start_with_scalar(Spake2Side side, std::span<const uint8_t> password,
                                          std::span<const uint8_t> id_a,
                                          std::span<const uint8_t> id_b,
                                          const std::array<uint8_t, 32>& scalar);

  /// Moves the exchange; the source is wiped and can no longer finish.
  Spake2(Spake2&& other) noexcept;
  Spake2& operator=(Spake2&& other) noexcept;
  Spake2(const Spake2&) = delete;
  Spake2& operator=(const Spake2&) = delete;
  /// Wipes the secrets.
  ~Spake2();

  /// The 33-byte message to send.
  const std::array<uint8_t, 33>& message() const { return message_; }
  /// Finishes with the peer's message: the 32-byte key, or `crypto.invalid_exchange` alone for a
  /// wrong length, wrong side byte or invalid element. Works once: the secrets are wiped
  /// afterwards and a second call is refused the same way.
  Result<std::array<uint8_t, 32>> finish(std::span<const uint8_t> peer_message);

 private:
  Spake2() = default;
  void wipe();

  Spake2Side side_ = Spake2Side::A;
  bool finished_ = false;
  std::array<uint8_t, 32> scalar_{};
  std::array<uint8_t, 32> password_scalar_{};
  // SHA-256 of the password, of identity A and of identity B: the transcript's first 96 bytes.
  std::array<uint8_t, 96> transcript_head_{};
  std::array<uint8_t, 33> message_{};
};

}  // namespace quillet::crypto
