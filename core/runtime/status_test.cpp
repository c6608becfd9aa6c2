/*
 * Tests build_status by feeding it hand-made pairing states and comparing the snapshots it
 * returns. The helpers turn a small number into a device id, a name and an address: `discovered`
 * makes a nearby device, `trusted` makes a trusted peer, and `state_with` makes this device's
 * state in a given phase. `snapshot` passes an empty engine status and uses `kListen` both as the
 * only expanded address and as the bound one. The tests cover peer order and nearby filtering,
 * invitation expiry, the attempt phase of each pairing phase, and the copied engine fields.
 */
#include "runtime/status.hpp"
#include "lib/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace quillet::runtime {
namespace {

using quillet::testing::device;

using namespace std::chrono_literals;
namespace phase = pairing::phase;

// All nearby devices share one address and differ only in name and id; `pairing` says whether the
// device offers a code.
pairing::DiscoveredDevice discovered(uint8_t n, bool pairing) {
  return {
      "nearby " + std::to_string(n), {*SocketAddress::parse("10.0.0.1:57321")}, device(n), pairing};
}

// The peer is named "peer n"; its last two members are left empty.
TrustedPeer trusted(uint8_t n) {
  return TrustedPeer{device(n), "peer " + std::to_string(n), {}, {}};
}

// This device is device(1), named "this"; the second member of the state starts empty, so tests
// fill `discovered` and peers themselves.
pairing::PairingState state_with(pairing::PairingPhase phase) {
  return pairing::PairingState{
      ConfigStore{DeviceConfig{device(1), "this", {}}, {}, {}}, {}, std::move(phase)};
}

const SocketAddress kListen = *SocketAddress::parse("127.0.0.1:4000");

// `now` defaults to the current clock, which suits tests that do not check the remaining seconds.
RuntimeStatus snapshot(const pairing::PairingState& state, const std::vector<DeviceId>& connected,
                       pairing::Instant now = pairing::Clock::now()) {
  SyncStatus status;
  return build_status(state, connected, status, {kListen}, kListen, now);
}

// Trace: discovered 5, 2, 4, 6, 3. Device 4 is dropped because it offers no code, and 2 is dropped
// because it is connected. Device 6 stays even though it is trusted, because it is offline.
// Sorting gives 3, 5, 6, each with online false, while peers keep the config order 6, 2.
TEST(RuntimeStatus, PeersKeepFileOrderAndNearbyShowsUnconnectedCodeOffersById) {
  auto state = state_with(phase::Idle{});
  state.store.config.peers = {trusted(6), trusted(2)};
  // 2 is trusted and connected, 6 trusted and offline; both offer a code. 4 offers none.
  state.discovered = {discovered(5, true), discovered(2, true), discovered(4, false),
                      discovered(6, true), discovered(3, true)};
  const RuntimeStatus status = snapshot(state, {device(2)});

  EXPECT_EQ(status.peers,
            (std::vector<PeerStatus>{{"peer 6", device(6), false}, {"peer 2", device(2), true}}));
  EXPECT_EQ(status.nearby, (std::vector<PeerStatus>{{"nearby 3", device(3), false},
                                                    {"nearby 5", device(5), false},
                                                    {"nearby 6", device(6), false}}));

  // The discovery order does not change the snapshot.
  std::ranges::reverse(state.discovered);
  // The whole snapshot is compared, so the nearby list must be sorted by id and not follow the
  // input order.
  EXPECT_EQ(snapshot(state, {device(2)}), status);
}

// The seconds are rounded down. 119,900 ms gives 119 and 400 ms gives 0 while the code is still
// shown. At 0 ms or below the invitation counts as expired, so the code is hidden.
TEST(RuntimeStatus, CodeAndSecondsLeftFollowTheInvitationExpiry) {
  const pairing::Instant now = pairing::Clock::now();
  struct Case {
    std::chrono::milliseconds left;
    std::optional<std::string> code;
    uint64_t seconds;
  };
  const std::vector<Case> cases = {
      {119'900ms, "123456", 119},
      {400ms, "123456", 0},
      {0ms, std::nullopt, 0},
      {-5'000ms, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto state =
        state_with(phase::Invitation{pairing::PairingTicket{"123456", now + c.left, {}, 0}, 0});
    // The same `now` as the ticket's base makes the time left exact.
    const RuntimeStatus status = snapshot(state, {}, now);
    EXPECT_EQ(status.pairing_code, c.code) << c.left.count();
    EXPECT_EQ(status.code_seconds_left, c.seconds) << c.left.count();
    EXPECT_EQ(status.attempt_phase, kNoAttempt);
  }
}

// For Attempt, the phase is "looking" only when there is no typed address and the connecting flag
// is false; either of them gives "connecting". A confirming initiator counts as connecting and a
// responder does not. Only Completed sets `paired`, and only Failed yields an error.
TEST(RuntimeStatus, AttemptPhaseAndOutcomeOfEveryPairingPhase) {
  const pairing::PairingTicket ticket{"123456", pairing::Clock::now() + 60s, {}, 0};
  const auto typed = SocketAddress::parse("10.0.0.2:57321");
  struct Case {
    std::string name;
    pairing::PairingPhase phase;
    uint8_t attempt_phase;
    bool paired;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"idle", phase::Idle{}, kNoAttempt, false, std::nullopt},
      {"attempt waiting for discovery",
       phase::Attempt{ticket, std::nullopt, {}, std::nullopt, false}, kAttemptLooking, false,
       std::nullopt},
      {"attempt at a typed address", phase::Attempt{ticket, std::nullopt, {}, typed, false},
       kAttemptConnecting, false, std::nullopt},
      {"attempt connecting", phase::Attempt{ticket, "desk", {}, std::nullopt, true},
       kAttemptConnecting, false, std::nullopt},
      {"confirming as initiator", phase::Confirming{ticket, HandshakeRole::Initiator},
       kAttemptConnecting, false, std::nullopt},
      {"confirming as responder", phase::Confirming{ticket, HandshakeRole::Responder}, kNoAttempt,
       false, std::nullopt},
      {"completed", phase::Completed{}, kNoAttempt, true, std::nullopt},
      {"failed", phase::Failed{Message("wrong code")}, kNoAttempt, false, "wrong code"},
  };
  for (const auto& c : cases) {
    const RuntimeStatus status = snapshot(state_with(c.phase), {});
    EXPECT_EQ(status.attempt_phase, c.attempt_phase) << c.name;
    EXPECT_EQ(status.paired, c.paired) << c.name;
    EXPECT_EQ(status.pairing_error, c.error) << c.name;
    // No phase except Invitation shows a code, even when it holds a ticket that has not expired.
    EXPECT_EQ(status.pairing_code, std::nullopt) << c.name;
    EXPECT_EQ(status.code_seconds_left, 0u) << c.name;
  }
}

// The engine's notice and message go to `notice` and `sync_message`. `listen` is copied even when
// the expanded address list is empty.
TEST(RuntimeStatus, CopiesEngineTextsAndListen) {
  SyncStatus engine;
  engine.notice = Message("discovery trouble");
  engine.message = Error::message("send trouble");
  engine.sending_files = true;
  const RuntimeStatus status =
      build_status(state_with(phase::Idle{}), {}, engine, {}, kListen, pairing::Clock::now());
  EXPECT_EQ(status.notice, "discovery trouble");
  EXPECT_EQ(status.sync_message, "send trouble");
  EXPECT_TRUE(status.sending_files);
  EXPECT_EQ(status.listen, kListen);

  // The defaulted equality compares the vectors too, so one extra nearby row is enough to count as
  // a visible change.
  RuntimeStatus other = status;
  other.nearby.push_back(PeerStatus{"x", device(9), false});
  EXPECT_NE(other, status);
}

}  // namespace
}  // namespace quillet::runtime
