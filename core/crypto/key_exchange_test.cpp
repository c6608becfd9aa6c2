/*
 * Tests the pairing exchange over local socket pairs. Matching codes give equal keys, and
 * different codes give different keys without either side failing. A waiting responder gives the
 * same results and writes nothing when its code callback fails. An invalid or missing peer message
 * ends the exchange with an error.
 */
#include "crypto/key_exchange.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "crypto/socket_io.hpp"
#include "crypto/test_sockets.hpp"
#include "i18n/i18n.hpp"

namespace quillet::crypto {
namespace {

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

struct Outcome {
  Result<PeerKey> initiator;
  Result<PeerKey> responder;
};

Outcome exchange(std::string_view initiator_code, std::string_view responder_code) {
  auto pair = testing::socket_pair();
  const std::string prologue(54, 'p');
  // The responder runs asynchronously while the initiator runs here. Each side writes before it
  // reads, so neither blocks the other.
  auto responder = std::async(std::launch::async, [&] {
    return pairing_key_exchange(pair.b.get(), HandshakeRole::Responder, bytes_of(responder_code),
                                bytes_of(prologue));
  });
  auto initiator = pairing_key_exchange(pair.a.get(), HandshakeRole::Initiator,
                                        bytes_of(initiator_code), bytes_of(prologue));
  return {std::move(initiator), responder.get()};
}

TEST(PairingKeyExchange, SameCodeAgreesAndDifferentCodesDisagreeSilently) {
  const Outcome same = exchange("123456", "123456");
  ASSERT_TRUE(same.initiator && same.responder);
  EXPECT_TRUE(*same.initiator == *same.responder);

  const Outcome different = exchange("123456", "654321");
  ASSERT_TRUE(different.initiator && different.responder);
  // Different codes raise no error on either side; only the keys differ.
  EXPECT_FALSE(*different.initiator == *different.responder);
}

TEST(PairingKeyExchange, AWaitingResponderAgreesAndSendsNothingWhenRefused) {
  for (const std::string responder_code : {"123456", "654321"}) {
    auto pair = testing::socket_pair();
    const std::string prologue(54, 'p');
    auto responder = std::async(std::launch::async, [&] {
      return respond_key_exchange(
          pair.b.get(), [&]() -> Result<std::string> { return responder_code; },
          bytes_of(prologue));
    });
    auto initiator = pairing_key_exchange(pair.a.get(), HandshakeRole::Initiator,
                                          bytes_of("123456"), bytes_of(prologue));
    auto responded = responder.get();
    ASSERT_TRUE(initiator && responded);
    // The waiting responder gives the same result as pairing_key_exchange: equal keys only for the
    // matching code.
    EXPECT_EQ(*initiator == *responded, responder_code == "123456");
  }

  i18n::set_language("en");
  auto pair = testing::socket_pair();
  std::array<uint8_t, 33> guess{};
  // A message is written first so that the responder gets past its read and reaches the callback.
  ASSERT_TRUE(write_exactly(pair.a.get(), guess));
  const auto refused = respond_key_exchange(
      pair.b.get(), []() -> Result<std::string> { return fail(Error::message("no more tries")); },
      bytes_of("p"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_form(), "no more tries");
  // Closing the responder's end lets read_to_end return. An empty result shows the responder wrote
  // nothing.
  pair.b.reset();
  EXPECT_TRUE(testing::read_to_end(pair.a.get()).empty());
}

TEST(PairingKeyExchange, RefusesAnInvalidPeerMessageAndReportsAClosedPeer) {
  i18n::set_language("en");
  auto pair = testing::socket_pair();
  std::array<uint8_t, 33> bogus{};
  bogus[0] = 'B';
  bogus[1] = 2;  // not a valid group element encoding
  ASSERT_TRUE(write_exactly(pair.b.get(), bogus));
  const auto refused = pairing_key_exchange(pair.a.get(), HandshakeRole::Initiator,
                                            bytes_of("123456"), bytes_of("p"));
  ASSERT_FALSE(refused);
  // A message that fails to decode is reported only as the invalid-exchange text.
  EXPECT_EQ(refused.error().full_form(), "Invalid pairing exchange");

  // With the peer's end closed, the exchange fails on the socket, not on decoding, so the
  // invalid-exchange text must not appear.
  auto closed_pair = testing::socket_pair();
  closed_pair.b.reset();
  const auto closed = pairing_key_exchange(closed_pair.a.get(), HandshakeRole::Responder,
                                           bytes_of("123456"), bytes_of("p"));
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().full_form(), "Invalid pairing exchange");
}

}  // namespace
}  // namespace quillet::crypto
