#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "crypto/noise.hpp"
#include "lib/error.hpp"
#include "lib/records.hpp"

namespace quillet::crypto {

/// An allocator that leaves default-constructed elements uninitialised, for buffers that are
/// filled whole right after they are sized.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  using std::allocator<T>::allocator;
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    std::construct_at(p, std::forward<Args>(args)...);
  }
};

/// The bytes of one received message; sized without zeroing, since decryption writes them all.
using MessageBytes = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

/// The largest message that the framing carries, in either direction.
inline constexpr size_t kMaxMessageSize = 4'194'304;
/// The largest plaintext piece of one frame, so that a frame stays within a Noise message.
inline constexpr size_t kMaxPieceSize = kMaxNoiseMessage - kTagSize;
/// Plaintext bytes of a length frame.
inline constexpr size_t kLengthPrefixSize = 4;
/// Bytes of each of the two handshake messages (ephemeral key and the empty payload's tag).
inline constexpr size_t kHandshakeMessageSize = kKeySize + kTagSize;

/// The two transport keys of a finished handshake and this side's role; never changes, and is
/// shared by the two halves made from it. The keys are wiped when it is released.
class SecureChannel {
 public:
  /// A channel from the split keys: initiator to responder, then responder to initiator.
  SecureChannel(HandshakeRole role, SecretKey initiator_to_responder,
                SecretKey responder_to_initiator)
      : role_(role),
        initiator_to_responder_(std::move(initiator_to_responder)),
        responder_to_initiator_(std::move(responder_to_initiator)) {}
  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;

  /// This side's role in the handshake that made the channel.
  [[nodiscard]] HandshakeRole role() const { return role_; }
  /// The key of the direction this side sends in.
  [[nodiscard]] const SecretKey& sending_key() const;
  /// The key of the direction this side receives in.
  [[nodiscard]] const SecretKey& receiving_key() const;

 private:
  HandshakeRole role_;
  SecretKey initiator_to_responder_;
  SecretKey responder_to_initiator_;
};

/// One direction of a `SecureChannel` with its own frame counter (the Noise nonce of the next
/// frame); owned by one thread at a time.
class ChannelHalf {
 public:
  /// Whether a half only sends or only receives.
  enum class Direction { Sending, Receiving };

  /// A half of `channel` for `direction`, counter at 0.
  ChannelHalf(std::shared_ptr<const SecureChannel> channel, Direction direction);
  ChannelHalf(ChannelHalf&&) noexcept;
  ChannelHalf& operator=(ChannelHalf&&) noexcept;
  ~ChannelHalf();

  /// The nonce that the next frame will use.
  [[nodiscard]] uint64_t nonce() const { return nonce_; }
  /// Whether this half sends or receives.
  [[nodiscard]] Direction direction() const { return direction_; }
  /// Moves the counter; for tests only (exhaustion and crafted frames).
  void set_nonce_for_test(uint64_t nonce) { nonce_ = nonce; }

 private:
  friend struct FrameIo;
  std::shared_ptr<const SecureChannel> channel_;
  Direction direction_;
  uint64_t nonce_ = 0;
  std::optional<ChaChaPoly> cipher_;  // keyed on first use by the owning thread
  std::unique_ptr<uint8_t[]> wire_;   // one frame's ciphertext, reused
};

/// Runs the Noise handshake on the connected `socket` with `key` as the pre-shared key; returns
/// the sending half, then the receiving half, both at counter 0.
Result<std::pair<ChannelHalf, ChannelHalf>> noise_handshake(int socket, HandshakeRole role,
                                                            const PeerKey& key,
                                                            std::span<const uint8_t> prologue);

/// Sends one message of 1 to 4,194,304 bytes: its length frame, then its pieces.
Status send_message(ChannelHalf& half, int socket, std::span<const uint8_t> bytes);

/// Receives one whole message.
Result<MessageBytes> receive_message(ChannelHalf& half, int socket);

/// Encrypts and writes one frame of at most 65,519 plaintext bytes.
Status send_frame(ChannelHalf& half, int socket, std::span<const uint8_t> plaintext);

/// Reads and decrypts one frame of `plaintext_size` bytes (at most 65,519).
Result<std::vector<uint8_t>> receive_frame(ChannelHalf& half, int socket, size_t plaintext_size);

}  // namespace quillet::crypto
