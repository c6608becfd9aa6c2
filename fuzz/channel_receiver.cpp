// Feeds a peer's bytes to crypto::receive_message on a channel whose handshake has completed.
// Input byte 0 chooses how the rest reaches the socket: raw bytes as they are (even), or frames
// sealed with the peer's real sending key (odd; records of a u16 little-endian plaintext length
// and its bytes), so that length frames, piece sizes and end-of-file inside a valid message are
// reached too. The receiver must never crash, must allocate no more than one message and one
// frame, and a message it accepts must be exactly what the sealed frames carried.
#include <sanitizer/allocator_interface.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "crypto/channel.hpp"
#include "crypto/socket_io.hpp"
#include "lib/fd.hpp"

namespace {

using namespace quillet;
using namespace quillet::crypto;

// Bounded so that every frame fits in the socket buffer before the receiver starts reading.
constexpr size_t kMaxSealedFrames = 32;
constexpr size_t kMaxInput = 65536;
// One message buffer, one ciphertext piece, and room for error texts.
constexpr size_t kAllocationBound = kMaxMessageSize + kMaxNoiseMessage + 64 * 1024;

std::atomic<bool> counting{false};
std::atomic<size_t> allocated{0};
std::atomic<size_t> largest{0};

void on_malloc(const volatile void*, size_t size) {
  if (!counting.load(std::memory_order_relaxed)) return;
  allocated.fetch_add(size, std::memory_order_relaxed);
  size_t seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(seen, size)) {
  }
}

void on_free(const volatile void*) {}

struct Channels {
  std::shared_ptr<const SecureChannel> sender;    // the peer, initiator
  std::shared_ptr<const SecureChannel> receiver;  // this side, responder
};

Channels complete_handshake() {
  PeerKey key{};
  key[0] = 0x5a;
  const std::vector<uint8_t> prologue(54, 0x51);
  auto initiator = NoiseHandshake::start(HandshakeRole::Initiator, key, prologue);
  auto responder = NoiseHandshake::start(HandshakeRole::Responder, key, prologue);
  if (!initiator || !responder) std::abort();
  auto first = initiator->write_message({});
  if (!first || !responder->read_message(*first)) std::abort();
  auto second = responder->write_message({});
  if (!second || !initiator->read_message(*second)) std::abort();
  auto initiator_keys = initiator->split();
  auto responder_keys = responder->split();
  if (!initiator_keys || !responder_keys) std::abort();
  return {std::make_shared<const SecureChannel>(HandshakeRole::Initiator,
                                                std::move(initiator_keys->first),
                                                std::move(initiator_keys->second)),
          std::make_shared<const SecureChannel>(HandshakeRole::Responder,
                                                std::move(responder_keys->first),
                                                std::move(responder_keys->second))};
}

const Channels& channels() {
  static const Channels made = complete_handshake();
  return made;
}

// Splits the records into frame plaintexts; a record longer than its input is cut short.
std::vector<std::span<const uint8_t>> sealed_frames(std::span<const uint8_t> rest) {
  std::vector<std::span<const uint8_t>> frames;
  while (rest.size() >= 2 && frames.size() < kMaxSealedFrames) {
    size_t length = rest[0] | (size_t{rest[1]} << 8);
    rest = rest.subspan(2);
    length = std::min({length, rest.size(), kMaxPieceSize});
    frames.push_back(rest.first(length));
    rest = rest.subspan(length);
  }
  return frames;
}

// Whether the frames are exactly one message as the sender would write it, and that message.
bool well_formed(const std::vector<std::span<const uint8_t>>& frames,
                 std::vector<uint8_t>& message) {
  if (frames.empty() || frames[0].size() != kLengthPrefixSize) return false;
  const auto& p = frames[0];
  size_t size = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
  if (size == 0 || size > kMaxMessageSize) return false;
  for (size_t i = 1; i < frames.size() && message.size() < size; ++i) {
    if (frames[i].size() != std::min(size - message.size(), kMaxPieceSize)) return false;
    message.insert(message.end(), frames[i].begin(), frames[i].end());
  }
  return message.size() == size;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  channels();
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, std::min(size - 1, kMaxInput));
  const bool sealed = (data[0] & 1) != 0;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  UniqueFd writer(fds[0]);
  UniqueFd reader(fds[1]);

  std::vector<std::span<const uint8_t>> frames;
  std::vector<uint8_t> expected;
  bool complete = false;
  if (sealed) {
    frames = sealed_frames(rest);
    ChannelHalf peer(channels().sender, ChannelHalf::Direction::Sending);
    for (auto frame : frames)
      if (!send_frame(peer, writer.get(), frame)) std::abort();
    complete = well_formed(frames, expected);
  } else if (!rest.empty() && !write_exactly(writer.get(), rest)) {
    std::abort();
  }
  writer.reset();

  ChannelHalf half(channels().receiver, ChannelHalf::Direction::Receiving);
  allocated = 0;
  largest = 0;
  counting = true;
  auto received = receive_message(half, reader.get());
  counting = false;
  if (largest > kMaxMessageSize || allocated > kAllocationBound) std::abort();
  if (received.has_value() != complete) std::abort();
  if (received && !std::ranges::equal(*received, expected)) std::abort();
  return 0;
}
