#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error.hpp"
#include "lib/records.hpp"

namespace quillet::crypto {

/// Which end of a connection this side is: the one that opened it, or the one that accepted it.
enum class HandshakeRole { Initiator, Responder };

/// The one Noise protocol spoken.
inline constexpr std::string_view kNoiseProtocolName = "Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s";
/// Bytes of a cipher key, chaining key, hash, or X25519 key.
inline constexpr size_t kKeySize = 32;
/// Bytes of a ChaCha20-Poly1305 authentication tag.
inline constexpr size_t kTagSize = 16;
/// The largest Noise message, ciphertext and tag included.
inline constexpr size_t kMaxNoiseMessage = 65535;

/// 32 secret bytes (cipher key, chaining key, private key), wiped whenever a copy is dropped.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(std::span<const uint8_t, kKeySize> bytes);
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  /// The key bytes.
  [[nodiscard]] const std::array<uint8_t, kKeySize>& bytes() const { return bytes_; }
  /// The key bytes, for filling in place.
  std::array<uint8_t, kKeySize>& mutable_bytes() { return bytes_; }

 private:
  std::array<uint8_t, kKeySize> bytes_{};
};

/// A ChaCha20-Poly1305 context keyed once, then used for many frames with explicit nonces
/// (4 zero bytes, then the counter little-endian) in one direction.
class ChaChaPoly {
 public:
  /// A context for `key` that encrypts when `encrypt` is true, else decrypts.
  static Result<ChaChaPoly> create(const SecretKey& key, bool encrypt);

  /// Encrypts `plaintext` with `nonce` and `ad` into `out`, which holds plaintext + tag bytes.
  Status seal(uint64_t nonce, std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
              std::span<uint8_t> out);
  /// Checks and decrypts `ciphertext` (tag last) into `out`, which holds ciphertext − tag bytes.
  Status open(uint64_t nonce, std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext,
              std::span<uint8_t> out);

 private:
  struct Free {
    void operator()(EVP_CIPHER_CTX* ctx) const;
  };
  explicit ChaChaPoly(EVP_CIPHER_CTX* ctx) : ctx_(ctx) {}
  std::unique_ptr<EVP_CIPHER_CTX, Free> ctx_;
};

/// The Noise handshake state for NNpsk0 (-> psk, e; <- e, ee) over X25519, ChaChaPoly and
/// BLAKE2s, from initialisation to split.
class NoiseHandshake {
 public:
  /// Initialises the state with the pre-shared key and the prologue. `fixed_ephemeral` replaces
  /// the random ephemeral private key; it exists for checking published test vectors only.
  static Result<NoiseHandshake> start(HandshakeRole role, const PeerKey& psk,
                                      std::span<const uint8_t> prologue,
                                      std::optional<SecretKey> fixed_ephemeral = std::nullopt);

  /// Whether the next message is this side's to write.
  [[nodiscard]] bool is_my_turn() const;
  /// Whether both messages have passed.
  [[nodiscard]] bool finished() const { return step_ == 2; }

  /// Writes this side's next message (ephemeral key, then the encrypted payload).
  Result<std::vector<uint8_t>> write_message(std::span<const uint8_t> payload);
  /// Processes the peer's next message and returns its payload.
  Result<std::vector<uint8_t>> read_message(std::span<const uint8_t> message);

  /// The handshake hash h (the transcript that both sides share once finished).
  [[nodiscard]] const std::array<uint8_t, kKeySize>& handshake_hash() const { return h_; }
  /// The two transport keys of the finished handshake: initiator to responder, then responder
  /// to initiator.
  Result<std::pair<SecretKey, SecretKey>> split() const;

 private:
  struct FreeKey {
    void operator()(EVP_PKEY* key) const;
  };
  NoiseHandshake() = default;

  Status mix_hash(std::span<const uint8_t> data);
  Status mix_key(std::span<const uint8_t> input);
  Status mix_key_and_hash(std::span<const uint8_t> input);
  Status encrypt_and_hash(std::span<const uint8_t> plaintext, std::vector<uint8_t>& out);
  Result<std::vector<uint8_t>> decrypt_and_hash(std::span<const uint8_t> ciphertext);
  Status make_ephemeral(std::vector<uint8_t>& out);
  Status mix_ephemeral_agreement();

  HandshakeRole role_ = HandshakeRole::Initiator;
  int step_ = 0;  // messages processed so far
  SecretKey ck_;
  std::array<uint8_t, kKeySize> h_{};
  std::optional<SecretKey> k_;
  uint64_t n_ = 0;
  SecretKey psk_;
  std::optional<SecretKey> fixed_ephemeral_;
  std::unique_ptr<EVP_PKEY, FreeKey> e_;
  std::array<uint8_t, kKeySize> re_{};
};

}  // namespace quillet::crypto
