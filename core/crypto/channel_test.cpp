/*
 * Exercises the secure channel over local socket pairs. handshake runs both roles on two threads,
 * Session opens one good pair of sessions, wire_of captures the bytes a send writes, and
 * receive_from_wire feeds captured or damaged bytes to a receiving half. The tests cover frame and
 * byte counts, nonce progress, size refusals, tampering, reordering, truncation, nonce exhaustion
 * and handshake mismatch. The byte counts follow from a 16-byte tag on every frame. The length
 * frame takes 20 bytes, and a piece of n bytes takes n + 16.
 */
#include "crypto/channel.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <thread>

#include "crypto/socket_io.hpp"
#include "crypto/test_sockets.hpp"
#include "i18n/i18n.hpp"

namespace quillet::crypto {
namespace {

using testing::pattern_bytes;
using testing::read_to_end;
using testing::socket_pair;
using Bytes = std::vector<uint8_t>;
using Halves = std::pair<ChannelHalf, ChannelHalf>;

// The key bytes are seed, seed + 1, and so on, wrapping modulo 256. Seeds 1 and 2 therefore give
// different keys.
PeerKey key_of(uint8_t seed) {
  PeerKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i);
  return key;
}

const Bytes kPrologue = pattern_bytes(54, 7);

struct Outcome {
  Result<Halves> initiator;
  Result<Halves> responder;
};

// Both handshakes over one socket pair; a failing responder closes its end, as the caller does.
Outcome handshake(const PeerKey& initiator_key, const PeerKey& responder_key,
                  const Bytes& initiator_prologue = kPrologue,
                  const Bytes& responder_prologue = kPrologue) {
  auto pair = socket_pair();
  std::optional<Result<Halves>> initiator;
  // The initiator runs on its own thread because the two sides take turns blocking on the socket.
  // The optional is read only after join.
  std::jthread thread([&] {
    initiator =
        noise_handshake(pair.a.get(), HandshakeRole::Initiator, initiator_key, initiator_prologue);
  });
  auto responder =
      noise_handshake(pair.b.get(), HandshakeRole::Responder, responder_key, responder_prologue);
  // Closing the responder's end turns the initiator's pending read into end of file instead of a
  // wait that never ends.
  if (!responder) pair.b.reset();
  thread.join();
  return {std::move(*initiator), std::move(responder)};
}

// The four halves of one good session.
struct Session {
  Halves initiator;
  Halves responder;

  static Session open() {
    auto outcome = handshake(key_of(1), key_of(1));
    EXPECT_TRUE(outcome.initiator && outcome.responder);
    // The first member of each pair is the sending half and the second the receiving half, in the
    // order noise_handshake returns them.
    return {std::move(*outcome.initiator), std::move(*outcome.responder)};
  }
};

// What `send` puts on the wire.
Bytes wire_of(std::function<Status(int)> send) {
  auto pair = socket_pair();
  // The writer shuts down its write side after sending, so read_to_end sees end of file and
  // returns.
  std::jthread writer([&] {
    EXPECT_TRUE(send(pair.a.get()));
    ::shutdown(pair.a.get(), SHUT_WR);
  });
  return read_to_end(pair.b.get());
}

// Delivers `wire` to `receiver` as if from the peer.
Result<MessageBytes> receive_from_wire(ChannelHalf& receiver, const Bytes& wire) {
  auto pair = socket_pair();
  // Writing on a thread keeps a message larger than the socket buffer from blocking before the
  // receiver starts reading.
  std::jthread writer([&] {
    (void)write_exactly(pair.a.get(), wire);
    ::shutdown(pair.a.get(), SHUT_WR);
  });
  auto message = receive_message(receiver, pair.b.get());
  // A receiver that stops early must not leave the writer blocked.
  pair.b.reset();
  return message;
}

bool nothing_to_read(int fd) {
  uint8_t byte;
  // recv with MSG_DONTWAIT fails with EAGAIN instead of blocking, so the result is true only when
  // no byte is waiting right now.
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

TEST(Channel, MessagesBothWaysCostTheExpectedFramesAndBytes) {
  struct Case {
    size_t size;
    uint64_t frames;
    size_t wire_bytes;
  };
  // Frames are one length frame plus ceil(size / 65,519). The largest message is 64 full pieces
  // (4,193,216 bytes) plus 1,088, giving 66 frames; its last frame is 1,088 + 16 bytes.
  const Case cases[] = {
      {1, 2, 20 + 17},
      {65'519, 2, 20 + 65'535},
      {65'520, 3, 20 + 65'535 + 17},
      {4'194'304, 66, 20 + 64 * 65'535 + 1'088 + 16},
  };
  for (const Case& c : cases) {
    // Both directions are checked because each one uses a different key from the split.
    for (bool from_initiator : {true, false}) {
      SCOPED_TRACE(std::to_string(c.size) +
                   (from_initiator ? " bytes from initiator" : " bytes from responder"));
      // Each case opens a new session so that all counters start at 0.
      Session session = Session::open();
      ChannelHalf& sender = from_initiator ? session.initiator.first : session.responder.first;
      ChannelHalf& receiver = from_initiator ? session.responder.second : session.initiator.second;
      const Bytes message = pattern_bytes(c.size, static_cast<uint32_t>(c.size));
      Bytes wire = wire_of([&](int fd) { return send_message(sender, fd, message); });
      EXPECT_EQ(wire.size(), c.wire_bytes);
      // Each frame advances the counter by one, so after the send it equals the frame count.
      EXPECT_EQ(sender.nonce(), c.frames);
      auto received = receive_from_wire(receiver, wire);
      ASSERT_TRUE(received) << received.error().full_form();
      EXPECT_TRUE(std::ranges::equal(*received, message));
      EXPECT_EQ(receiver.nonce(), c.frames);
    }
  }
}

TEST(Channel, FirstFrameUsesNonceZeroAndTheNextMessageStartsAtTwo) {
  Session session = Session::open();
  ChannelHalf& sender = session.initiator.first;
  EXPECT_EQ(sender.nonce(), 0u);
  Bytes wire = wire_of([&](int fd) {
    auto first = send_message(sender, fd, Bytes{0x2a});
    EXPECT_EQ(sender.nonce(), 2u);
    return first ? send_message(sender, fd, Bytes{0x2b}) : first;
  });
  ASSERT_EQ(wire.size(), 2u * 37);
  // Fresh receiving halves at nonce 0 and nonce 2 open the two length frames.
  ChannelHalf& receiver = session.responder.second;
  // Each length frame is the first 20 bytes of its 37-byte message. Opening them at counters 0 and
  // 2 shows which nonce sealed each one.
  for (uint64_t nonce : {0u, 2u}) {
    receiver.set_nonce_for_test(nonce);
    auto pair = socket_pair();
    ASSERT_TRUE(write_exactly(pair.a.get(), std::span(wire).subspan(nonce == 0 ? 0 : 37, 20)));
    auto prefix = receive_frame(receiver, pair.b.get(), kLengthPrefixSize);
    ASSERT_TRUE(prefix) << "nonce " << nonce;
    EXPECT_EQ(*prefix, (Bytes{0, 0, 0, 1}));
  }
}

TEST(Channel, RefusesOutgoingSizesBeforeWritingAnything) {
  Session session = Session::open();
  auto pair = socket_pair();
  for (size_t size : {size_t{0}, kMaxMessageSize + 1}) {
    // Both sizes are refused before the length frame is sealed, so the counter stays at 0 and
    // nothing reaches the peer.
    auto status = send_message(session.initiator.first, pair.a.get(), Bytes(size));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().full_form(), i18n::tr("crypto.invalid_outgoing_size"));
    EXPECT_EQ(session.initiator.first.nonce(), 0u);
    EXPECT_TRUE(nothing_to_read(pair.b.get()));
  }
}

TEST(Channel, RefusesIncomingSizesAndReadsNothingMore) {
  for (uint32_t size : {0u, static_cast<uint32_t>(kMaxMessageSize + 1)}) {
    SCOPED_TRACE(size);
    Session session = Session::open();
    auto pair = socket_pair();
    const uint8_t prefix[4] = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                               static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    ASSERT_TRUE(send_frame(session.initiator.first, pair.a.get(), prefix));
    // A byte after a valid length frame. Finding it still unread shows that receive_message
    // stopped right after the refused prefix.
    const uint8_t marker[1] = {0x5a};
    ASSERT_TRUE(write_exactly(pair.a.get(), marker));
    auto message = receive_message(session.responder.second, pair.b.get());
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error().full_form(), i18n::tr("crypto.invalid_incoming_size"));
    uint8_t next = 0;
    EXPECT_EQ(::recv(pair.b.get(), &next, 1, MSG_DONTWAIT), 1);
    EXPECT_EQ(next, marker[0]);
  }
}

TEST(Channel, AlteredOrReorderedFramesFailAuthentication) {
  Session session = Session::open();
  const Bytes message = pattern_bytes(2 * kMaxPieceSize, 3);
  const Bytes wire =
      wire_of([&](int fd) { return send_message(session.initiator.first, fd, message); });
  ASSERT_EQ(wire.size(), 20u + 2 * 65'535);
  const size_t second_piece = 20 + 65'535;

  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    uint64_t nonce_after;  // the receiver's counter stays at the failing frame
  };
  // A damaged length frame fails at nonce 0 and a damaged first piece at 1. The last tag belongs
  // to the second piece, at 2. Swapped pieces put the second piece where nonce 1 is expected.
  const Case cases[] = {
      {"bit in the length frame", [](Bytes& w) { w[3] ^= 0x01; }, 0},
      {"bit in a piece", [](Bytes& w) { w[20 + 1000] ^= 0x80; }, 1},
      {"bit in the last tag", [](Bytes& w) { w.back() ^= 0x10; }, 2},
      {"pieces swapped",
       [&](Bytes& w) {
         std::swap_ranges(w.begin() + 20, w.begin() + second_piece, w.begin() + second_piece);
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = wire;
    c.damage(damaged);
    ChannelHalf& receiver = session.responder.second;
    // Reset to 0 so that each case starts at the nonce the sender used for the length frame.
    receiver.set_nonce_for_test(0);
    auto received = receive_from_wire(receiver, damaged);
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().short_form(), i18n::tr("crypto.message_authentication_failed"));
    EXPECT_EQ(received.error().messages().size(), 2u);  // the Noise layer's error below
    EXPECT_EQ(receiver.nonce(), c.nonce_after);
  }
}

TEST(Channel, PeerClosingMidFrameIsEndOfFile) {
  Session session = Session::open();
  const Bytes wire = wire_of(
      [&](int fd) { return send_message(session.initiator.first, fd, pattern_bytes(300)); });
  // A cut at 10 falls inside the length frame and one at 120 inside the first piece. Both report
  // end of file, not an authentication failure.
  for (size_t cut : {size_t{10}, size_t{20 + 100}}) {
    SCOPED_TRACE(cut);
    session.responder.second.set_nonce_for_test(0);
    auto received =
        receive_from_wire(session.responder.second, Bytes(wire.begin(), wire.begin() + cut));
    ASSERT_FALSE(received);
    EXPECT_EQ(received.error().full_form(), kUnexpectedEofText);
  }
}

TEST(Channel, ExhaustedNonceIsNeverUsed) {
  constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max();
  Session session = Session::open();
  ChannelHalf& sender = session.initiator.first;
  const std::string exhausted = i18n::tr("crypto.nonce_exhausted");

  // At the reserved value even the length frame is refused, so nothing is written and the counter
  // does not move.
  sender.set_nonce_for_test(kLast);
  Bytes wire = wire_of([&](int fd) {
    auto status = send_message(sender, fd, Bytes{1});
    EXPECT_EQ(status ? "sent" : status.error().full_form(), exhausted);
    return Status{};
  });
  EXPECT_TRUE(wire.empty());
  EXPECT_EQ(sender.nonce(), kLast);

  // One nonce left: the length frame goes out, the piece is refused.
  sender.set_nonce_for_test(kLast - 1);
  wire = wire_of([&](int fd) {
    auto status = send_message(sender, fd, Bytes{1});
    EXPECT_EQ(status ? "sent" : status.error().full_form(), exhausted);
    return Status{};
  });
  // Only the length frame got out, sealed with the last usable nonce, which moved the counter onto
  // the reserved value.
  EXPECT_EQ(wire.size(), 20u);
  EXPECT_EQ(sender.nonce(), kLast);

  session.responder.second.set_nonce_for_test(kLast);
  // prepare refuses before any byte is read, so the content of these 37 bytes does not matter.
  auto received = receive_from_wire(session.responder.second, Bytes(37));
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().full_form(), exhausted);
  EXPECT_EQ(session.responder.second.nonce(), kLast);
}

TEST(Channel, DifferentKeyOrPrologueFailsTheResponderOnTheFirstMessage) {
  struct Case {
    const char* name;
    PeerKey responder_key;
    Bytes responder_prologue;
  };
  Bytes other_prologue = kPrologue;
  other_prologue.back() ^= 1;
  const Case cases[] = {
      {"different key", key_of(2), kPrologue},
      {"different prologue", key_of(1), other_prologue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The responder fails while reading the initiator's first message. Closing its end then gives
    // the initiator end of file.
    auto outcome = handshake(key_of(1), c.responder_key, kPrologue, c.responder_prologue);
    ASSERT_FALSE(outcome.responder);
    EXPECT_EQ(outcome.responder.error().short_form(), i18n::tr("crypto.authentication_failed"));
    EXPECT_EQ(outcome.responder.error().messages().size(), 2u);
    ASSERT_FALSE(outcome.initiator);
    EXPECT_EQ(outcome.initiator.error().full_form(), kUnexpectedEofText);
  }
}

}  // namespace
}  // namespace quillet::crypto
