/*
 * Turns a connected socket into an encrypted, authenticated message stream. noise_handshake splits
 * the handshake keys into one shared SecureChannel, then hands back a sending half and a receiving
 * half, each with its own nonce counter. send_message writes a 4-byte big-endian length frame,
 * then the message in pieces of at most kMaxPieceSize; FrameIo seals each frame with the half's
 * next nonce, and receive_message mirrors this. Each frame that succeeds advances the counter by
 * one, so both sides must handle frames in the same order. A half's cipher and wire buffer are
 * made on its first frame.
 */
#include "crypto/channel.hpp"

#include <limits>

#include "crypto/socket_io.hpp"
#include "i18n/context.hpp"
#include "i18n/i18n.hpp"
#include "lib/invariant.hpp"

namespace quillet::crypto {

// The initiator sends with the initiator-to-responder key and the responder with the other one, so
// one side's sending key is the other side's receiving key.
const SecretKey& SecureChannel::sending_key() const {
  return role_ == HandshakeRole::Initiator ? initiator_to_responder_ : responder_to_initiator_;
}

const SecretKey& SecureChannel::receiving_key() const {
  return role_ == HandshakeRole::Initiator ? responder_to_initiator_ : initiator_to_responder_;
}

ChannelHalf::ChannelHalf(std::shared_ptr<const SecureChannel> channel, Direction direction)
    : channel_(std::move(channel)), direction_(direction) {}
ChannelHalf::ChannelHalf(ChannelHalf&&) noexcept = default;
ChannelHalf& ChannelHalf::operator=(ChannelHalf&&) noexcept = default;
ChannelHalf::~ChannelHalf() = default;

// The frame operations reach into a half's private cipher and buffer.
struct FrameIo {
  // prepare refuses a half whose counter has reached this value. Each half can therefore use
  // nonces 0 up to one below it.
  static constexpr uint64_t kLastNonce = std::numeric_limits<uint64_t>::max();

  // Direction and counter are checked first, so a refused call touches neither the cipher nor the
  // socket. The first call that passes keys the cipher for the half's direction and allocates a
  // kMaxNoiseMessage buffer that every later frame reuses.
  static Result<ChaChaPoly*> prepare(ChannelHalf& half, ChannelHalf::Direction wanted) {
    if (half.direction_ != wanted)
      return fail(Error::message("channel half used in the wrong direction"));
    // The last nonce is reserved by Noise and never used.
    if (half.nonce_ == kLastNonce) return fail(tr_error("crypto.nonce_exhausted"));
    if (!half.cipher_) {
      bool sending = wanted == ChannelHalf::Direction::Sending;
      const SecureChannel& channel = *half.channel_;
      auto cipher =
          ChaChaPoly::create(sending ? channel.sending_key() : channel.receiving_key(), sending);
      if (!cipher) return fail(cipher.error());
      half.cipher_.emplace(std::move(*cipher));
      // The buffer is left uninitialised; seal or read_exactly writes the span of each frame
      // before it is used.
      half.wire_ = std::make_unique_for_overwrite<uint8_t[]>(kMaxNoiseMessage);
    }
    return &*half.cipher_;
  }

  static Status send(ChannelHalf& half, int socket, std::span<const uint8_t> plaintext) {
    auto cipher = prepare(half, ChannelHalf::Direction::Sending);
    if (!cipher) return fail(cipher.error());
    // The ciphertext is the plaintext plus the tag, so this cap keeps the wire span inside the
    // kMaxNoiseMessage buffer.
    if (plaintext.size() > kMaxPieceSize) return fail(Error::message("Noise message too long"));
    std::span<uint8_t> wire(half.wire_.get(), plaintext.size() + kTagSize);
    if (auto status = (*cipher)->seal(half.nonce_, {}, plaintext, wire); !status) return status;
    // The nonce counts as used even when the write below fails.
    ++half.nonce_;
    return write_exactly(socket, wire);
  }

  // The caller must know the frame size in advance: exactly plaintext.size() + kTagSize bytes are
  // read. The counter moves only once authentication succeeds, so a failed frame leaves it at that
  // frame's nonce.
  static Status receive(ChannelHalf& half, int socket, std::span<uint8_t> plaintext) {
    auto cipher = prepare(half, ChannelHalf::Direction::Receiving);
    if (!cipher) return fail(cipher.error());
    if (plaintext.size() > kMaxPieceSize) return fail(Error::message("Noise message too long"));
    std::span<uint8_t> wire(half.wire_.get(), plaintext.size() + kTagSize);
    if (auto status = read_exactly(socket, wire); !status) return status;
    if (auto status = (*cipher)->open(half.nonce_, {}, wire, plaintext); !status)
      return fail(std::move(status.error())
                      .context(i18n::tr_message("crypto.message_authentication_failed")));
    ++half.nonce_;
    return {};
  }
};

// Loops until the state is finished. On this side's turn it writes; otherwise it reads a fixed
// kHandshakeMessageSize message. A read_message failure, such as a different key or prologue, gets
// the authentication-failed context. Both halves share one SecureChannel, which keeps the keys
// alive until the last half is gone.
Result<std::pair<ChannelHalf, ChannelHalf>> noise_handshake(int socket, HandshakeRole role,
                                                            const PeerKey& key,
                                                            std::span<const uint8_t> prologue) {
  auto state = NoiseHandshake::start(role, key, prologue);
  if (!state) return fail(state.error());
  while (!state->finished()) {
    if (state->is_my_turn()) {
      auto message = state->write_message({});
      if (!message) return fail(message.error());
      if (auto status = write_exactly(socket, *message); !status) return fail(status.error());
    } else {
      std::array<uint8_t, kHandshakeMessageSize> message{};
      if (auto status = read_exactly(socket, message); !status) return fail(status.error());
      if (auto payload = state->read_message(message); !payload)
        return fail(
            std::move(payload.error()).context(i18n::tr_message("crypto.authentication_failed")));
    }
  }
  auto keys = state->split();
  if (!keys) return fail(keys.error());
  auto channel =
      std::make_shared<const SecureChannel>(role, std::move(keys->first), std::move(keys->second));
  return std::pair(ChannelHalf(channel, ChannelHalf::Direction::Sending),
                   ChannelHalf(channel, ChannelHalf::Direction::Receiving));
}

Status send_message(ChannelHalf& half, int socket, std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxMessageSize)
    return fail(tr_error("crypto.invalid_outgoing_size"));
  // The size check above keeps the value within 32 bits. For example, 65,520 bytes give the prefix
  // 00 00 FF F0.
  auto size = static_cast<uint32_t>(bytes.size());
  const uint8_t prefix[kLengthPrefixSize] = {
      static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
      static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  // The length frame uses a nonce of its own, so a one-byte message uses nonces 0 and 1 and the
  // next message starts at 2.
  if (auto status = send_frame(half, socket, prefix); !status) return status;
  while (!bytes.empty()) {
    // For example, 65,520 bytes go out as pieces of 65,519 and 1: three frames with the length
    // frame.
    size_t piece = std::min(bytes.size(), kMaxPieceSize);
    if (auto status = send_frame(half, socket, bytes.first(piece)); !status) return status;
    bytes = bytes.subspan(piece);
  }
  return {};
}

Result<MessageBytes> receive_message(ChannelHalf& half, int socket) {
  auto prefix = receive_frame(half, socket, kLengthPrefixSize);
  if (!prefix) return fail(prefix.error());
  // On success FrameIo::receive fills exactly the requested size, so a mismatch is a broken
  // invariant rather than bad input.
  if (prefix->size() != kLengthPrefixSize)
    throw BrokenInvariant(i18n::tr("crypto.length_prefix_size"));
  const std::vector<uint8_t>& p = *prefix;
  // Big-endian decode. A size of 0 or one over kMaxMessageSize is refused before any allocation or
  // further read.
  size_t size = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
  if (size == 0 || size > kMaxMessageSize) return fail(tr_error("crypto.invalid_incoming_size"));
  MessageBytes message(size);
  for (size_t received = 0; received < size;) {
    size_t piece = std::min(size - received, kMaxPieceSize);
    // Each piece is decrypted straight into its slice of the message, so there is no copy per
    // piece.
    auto status = FrameIo::receive(half, socket, std::span(message).subspan(received, piece));
    if (!status) return fail(status.error());
    received += piece;
  }
  return message;
}

Status send_frame(ChannelHalf& half, int socket, std::span<const uint8_t> plaintext) {
  return FrameIo::send(half, socket, plaintext);
}

// Unlike receive_message, this returns a zero-initialised vector of the requested size. The caller
// picks the size, e.g. kLengthPrefixSize.
Result<std::vector<uint8_t>> receive_frame(ChannelHalf& half, int socket, size_t plaintext_size) {
  std::vector<uint8_t> plaintext(plaintext_size);
  if (auto status = FrameIo::receive(half, socket, plaintext); !status) return fail(status.error());
  return plaintext;
}

}  // namespace quillet::crypto
