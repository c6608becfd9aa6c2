/*
 * Exercises the pairing state functions with a fixture that builds a ConfigStore in a fresh
 * temporary directory, so saved peers can be read back from disk and a refused save can be shown
 * to leave no file. All times are offsets from a fixed t0, making expiries exact: a code made at
 * t0 expires at t0 + 120 s, and an attempt must connect by t0 + 15 s. The tests cover code
 * creation, typed codes, silent renewal, attempt counting and the growing cool-down, deadlines,
 * the save-then-confirm flow for both roles, and which stale secrets are refused or ignored.
 */
#include "pairing/state.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "i18n/i18n.hpp"
#include "lib/invariant.hpp"
#include "lib/test_support.hpp"
#include "pairing/code.hpp"

namespace quillet::pairing {
namespace {

using quillet::testing::device;

using std::chrono::milliseconds;
using std::chrono::seconds;

// Builds a peer that differs for each n: its key bytes are n + 100 and its address is 192.168.1.n,
// so peer(2) and peer(3) never compare equal.
TrustedPeer peer(uint8_t n) {
  TrustedPeer out;
  out.id = device(n);
  out.name = "peer " + std::to_string(n);
  out.key.fill(static_cast<uint8_t>(n + 100));
  out.addresses = {SocketAddress::v4({192, 168, 1, n}, 57321)};
  return out;
}

// The error text of `key`, for comparing refusals without naming the phase they leave behind.
template <class T>
void expect_error(const Result<T>& result, std::string_view key) {
  // An ASSERT inside a helper returns only from the helper, so the text check is skipped when a
  // value came back.
  ASSERT_FALSE(result.has_value()) << "expected " << key;
  EXPECT_EQ(result.error().full_form(), i18n::tr(key));
}

// std::get throws std::bad_variant_access if the secret holds a PeerKey, which fails the test.
PairingTicket ticket_of(const HandshakeSecret& secret) {
  return std::get<PairingTicket>(secret);
}

class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the Xs in place, so afterwards pattern holds the created directory's path.
    char pattern[] = "/tmp/quillet-pairing-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Removes the directory together with any devices.json that complete wrote.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path config_path() const { return dir_ / "devices.json"; }

  ConfigStore store(std::vector<TrustedPeer> peers = {}) const {
    // This computer is device(1); the config starts with the given peers, and no file exists until
    // a save.
    return ConfigStore{DeviceConfig{device(1), "this computer", std::move(peers)}, config_path(),
                       UniqueFd{}};
  }

  PairingState idle_state() const { return PairingState{store(), {}, phase::Idle{}, {}}; }

  PairingState invitation_state() const {
    PairingState state = idle_state();
    // EXPECT rather than ASSERT, since gtest's ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(create_invitation(state, t0).has_value());
    return state;
  }

  PairingState attempt_state(std::optional<SocketAddress> address = std::nullopt) const {
    PairingState state = idle_state();
    EXPECT_TRUE(start_attempt(state, "123456", std::nullopt, address, t0).has_value());
    return state;
  }

  static const phase::Invitation& invitation(const PairingState& state) {
    return std::get<phase::Invitation>(state.phase);
  }
  static const phase::Attempt& attempt(const PairingState& state) {
    return std::get<phase::Attempt>(state.phase);
  }
  static std::string failure(const PairingState& state) {
    const auto* failed = std::get_if<phase::Failed>(&state.phase);
    // Returns a marker string instead of throwing, so a wrong phase shows up as a readable
    // mismatch.
    return failed ? failed->message.text : "<not failed>";
  }

  // A fixed point, so every deadline in the tests is an exact offset such as t0 + 120 s.
  const Instant t0 = Instant{} + std::chrono::hours(1);
  std::filesystem::path dir_;
};

TEST_F(PairingTest, NewStateOffersACodeOnlyWhenNothingIsPaired) {
  {
    auto shared = new_state(store(), t0);
    auto state = lock_state(*shared);
    const auto& open = invitation(*state);
    EXPECT_TRUE(is_code(open.ticket.code));
    // The ticket lasts 120 s from the now given to new_state, and a fresh invitation has counted
    // nothing.
    EXPECT_EQ(open.ticket.expires, t0 + seconds(120));
    EXPECT_EQ(open.ticket.attempt, 0);
    EXPECT_EQ(open.attempts, 0);
    EXPECT_TRUE(state->discovered.empty());
  }
  // With a trusted peer already saved, no code is offered and the phase stays Idle.
  auto shared = new_state(store({peer(2)}), t0);
  EXPECT_TRUE(std::holds_alternative<phase::Idle>(lock_state(*shared)->phase));
}

TEST_F(PairingTest, PoisonedLockIsABrokenInvariant) {
  auto shared = new_state(store({peer(2)}), t0);
  try {
    auto state = lock_state(*shared);
    // Throwing while the guard is held poisons the lock as the guard unwinds.
    throw std::runtime_error("worker failed");
  } catch (const std::runtime_error&) {
  }
  try {
    // The next lock must throw BrokenInvariant instead of handing out the state.
    lock_state(*shared);
    FAIL() << "a poisoned lock was handed out";
  } catch (const BrokenInvariant& broken) {
    EXPECT_EQ(std::string(broken.what()), i18n::tr("pairing.lock_poisoned"));
  }
}

TEST_F(PairingTest, TypedCodes) {
  // Only the five ASCII blanks are stripped; non-ASCII bytes, a letter, a vertical tab, a wrong
  // length and an empty string are all refused.
  const struct {
    std::string typed;
    std::optional<std::string> code;
  } cases[] = {
      {" 12 34\t5\n6 ", "123456"},
      {"\r\f987654", "987654"},
      {"12345", std::nullopt},
      {"1234567", std::nullopt},
      {"12a456", std::nullopt},
      {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96", std::nullopt},
      {"123456\v", std::nullopt},
      {"", std::nullopt},
  };
  // Each case starts from an open invitation, so a refused code can be shown to leave that phase
  // intact.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    PairingState state = invitation_state();
    const PairingPhase before = state.phase;
    const auto address = SocketAddress::v4({10, 0, 0, 2}, 9000);
    const auto started = start_attempt(state, c.typed, "peer 2", address, t0);
    if (!c.code) {
      expect_error(started, "pairing.invalid_code");
      EXPECT_TRUE(state.phase == before);
      continue;
    }
    ASSERT_TRUE(started.has_value());
    const auto& attempt = PairingTest::attempt(state);
    EXPECT_EQ(attempt.ticket.code, *c.code);
    EXPECT_EQ(attempt.ticket.expires, t0 + seconds(120));
    EXPECT_EQ(attempt.ticket.attempt, 0);
    EXPECT_EQ(attempt.connect_by, t0 + seconds(15));
    EXPECT_EQ(attempt.device, "peer 2");
    EXPECT_EQ(attempt.address, address);
    EXPECT_FALSE(attempt.started);
  }
}

TEST_F(PairingTest, InvitationIsRenewedSilentlyAtItsExpiry) {
  PairingState state = invitation_state();
  const phase::Invitation first = invitation(state);
  // One counted attempt before expiry lets the test show that renewal resets the count to 0.
  ASSERT_TRUE(accept_attempt(state, t0).has_value());

  // One millisecond before expiry the ticket is unchanged; at t0 + 120 s it is replaced by one
  // lasting to t0 + 240 s.
  expire(state, t0 + seconds(120) - milliseconds(1));
  EXPECT_TRUE(invitation(state).ticket == first.ticket);

  expire(state, t0 + seconds(120));
  const auto& renewed = invitation(state);
  EXPECT_NE(renewed.ticket.token, first.ticket.token);
  EXPECT_EQ(renewed.ticket.expires, t0 + seconds(240));
  EXPECT_EQ(renewed.attempts, 0);

  // A handshake still holding the old code cannot save its peer.
  HandshakeSecret stale =
      PairingTicket{first.ticket.code, first.ticket.expires, first.ticket.token, 1};
  // complete matches by token, so the old ticket fails even with a valid attempt number.
  expect_error(complete(state, peer(2), stale, HandshakeRole::Responder, t0 + seconds(121)),
               "pairing.attempt_expired");
}

TEST_F(PairingTest, AcceptingRunsTheClockFirst) {
  PairingState state = invitation_state();
  const Token old_token = invitation(state).ticket.token;
  // At t0 + 130 s the first code has expired; accept_attempt runs expire first, so it counts
  // against a new code ending at t0 + 250 s.
  const auto secret = accept_attempt(state, t0 + seconds(130));
  ASSERT_TRUE(secret.has_value());
  EXPECT_NE(ticket_of(*secret).token, old_token);
  EXPECT_EQ(ticket_of(*secret).expires, t0 + seconds(250));
  EXPECT_EQ(ticket_of(*secret).attempt, 1);
}

TEST_F(PairingTest, AcceptingNeedsAnOpenInvitation) {
  // Every phase other than Invitation is refused with invitation_expired and left unchanged.
  const PairingPhase phases[] = {phase::Idle{}, phase::Completed{}, phase::Failed{Message("x")},
                                 attempt_state().phase};
  for (const auto& phase : phases) {
    PairingState state = idle_state();
    state.phase = phase;
    expect_error(accept_attempt(state, t0), "pairing.invitation_expired");
    EXPECT_TRUE(state.phase == phase);
  }
}

TEST_F(PairingTest, FiveFailedAttemptsReplaceTheCode) {
  PairingState state = invitation_state();
  const PairingTicket original = invitation(state).ticket;
  // Failures 1 to 4 keep the same code and only raise the count.
  for (uint8_t n = 1; n <= 4; ++n) {
    const auto secret = accept_attempt(state, t0 + seconds(n));
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(ticket_of(*secret).attempt, n);
    attempt_failed(state, *secret, HandshakeRole::Responder, t0 + seconds(n));
    EXPECT_TRUE(invitation(state).ticket == original)
        << "the same code stays valid after " << int(n);
    EXPECT_EQ(invitation(state).attempts, n);
  }
  const auto fifth = accept_attempt(state, t0 + seconds(5));
  ASSERT_TRUE(fifth.has_value());
  EXPECT_EQ(ticket_of(*fifth).attempt, 5);
  // A sixth accept is refused and, being refused, is not counted: attempts stays at 5.
  expect_error(accept_attempt(state, t0 + seconds(6)), "pairing.too_many_attempts");
  EXPECT_EQ(invitation(state).attempts, 5);

  // Failing the fifth attempt at t0 + 7 s renews the code, so it expires at t0 + 127 s with
  // attempts back at 0.
  attempt_failed(state, *fifth, HandshakeRole::Responder, t0 + seconds(7));
  EXPECT_NE(invitation(state).ticket.token, original.token);
  EXPECT_EQ(invitation(state).ticket.expires, t0 + seconds(127));
  EXPECT_EQ(invitation(state).attempts, 0);
}

TEST_F(PairingTest, AdmittingAHelloCountsNothingButRefusesLikeAccepting) {
  PairingState state = invitation_state();
  const PairingTicket original = invitation(state).ticket;
  // admit_attempt checks without counting, so ten calls leave attempts at 0.
  for (int n = 0; n < 10; ++n) ASSERT_TRUE(admit_attempt(state, t0));
  EXPECT_EQ(invitation(state).attempts, 0);

  for (int n = 0; n < kMaxAttempts; ++n) ASSERT_TRUE(accept_attempt(state, t0).has_value());
  expect_error(admit_attempt(state, t0), "pairing.too_many_attempts");
  // An exchange that ended before its key exchange was never counted: no new code for it,
  // even with every attempt used up.
  PairingTicket uncounted = original;
  uncounted.attempt = 0;
  attempt_failed(state, uncounted, HandshakeRole::Responder, t0);
  EXPECT_TRUE(invitation(state).ticket == original);
  EXPECT_EQ(state.cooldown, Cooldown{});

  // With no invitation at all, admission fails as expired rather than as too many attempts.
  state.phase = phase::Idle{};
  expect_error(admit_attempt(state, t0), "pairing.invitation_expired");
}

// Uses up the open invitation's remaining attempts at `at`; the last one fails.
void exhaust_code(PairingState& state, Instant at) {
  // A placeholder error; the loop replaces it with each accepted secret, and the last, number 5,
  // is then reported as failed.
  Result<HandshakeSecret> last = fail(Error::message("no attempt"));
  while (std::get<phase::Invitation>(state.phase).attempts < kMaxAttempts) {
    last = accept_attempt(state, at);
    ASSERT_TRUE(last.has_value());
  }
  attempt_failed(state, *last, HandshakeRole::Responder, at);
}

TEST_F(PairingTest, ExhaustedCodesStartAGrowingCooldown) {
  PairingState state = invitation_state();
  exhaust_code(state, t0);
  // The first cool-down runs 30 s from t0: refused at t0 + 29 s, accepted at t0 + 30 s.
  expect_error(accept_attempt(state, t0 + seconds(29)), "pairing.too_many_attempts");
  EXPECT_EQ(invitation(state).attempts, 0);  // a refused attempt is not counted
  ASSERT_TRUE(accept_attempt(state, t0 + seconds(30)).has_value());

  // The next exhausted code waits twice as long.
  exhaust_code(state, t0 + seconds(40));
  // Exhausted at t0 + 40 s with next now 60 s, the cool-down lasts until t0 + 100 s.
  expect_error(accept_attempt(state, t0 + seconds(99)), "pairing.too_many_attempts");
  ASSERT_TRUE(accept_attempt(state, t0 + seconds(100)).has_value());

  // Doubling stops at one hour.
  for (int n = 0; n < 12; ++n) exhaust_code(state, t0 + seconds(100 + 4000 * n));
  EXPECT_EQ(state.cooldown.next, kMaxCooldown);
  // The last run, n = 11, sets until to its start plus the capped hour.
  EXPECT_EQ(*state.cooldown.until, t0 + seconds(100 + 4000 * 11) + kMaxCooldown);

  // The user asking for a code ends it; the next exhausted code waits 30 s again.
  reset_cooldown(state);
  // One second after the last run, still inside its hour, the attempt is admitted because the
  // reset cleared until.
  ASSERT_TRUE(accept_attempt(state, t0 + seconds(100 + 4000 * 11 + 1)).has_value());
  EXPECT_EQ(state.cooldown.next, kFirstCooldown);
}

TEST_F(PairingTest, ExpiryRenewalKeepsAndCompletedPairingEndsTheCooldown) {
  PairingState state = invitation_state();
  state.cooldown.until = t0 + seconds(500);
  expire(state, t0 + seconds(120));  // a new code by expiry
  EXPECT_EQ(invitation(state).ticket.expires, t0 + seconds(240));
  // t0 + 200 s is before the cool-down's end at t0 + 500 s, so even the renewed code refuses.
  expect_error(accept_attempt(state, t0 + seconds(200)), "pairing.too_many_attempts");

  state.cooldown.until = std::nullopt;
  const auto secret = accept_attempt(state, t0 + seconds(200));
  ASSERT_TRUE(secret.has_value());
  // complete resets the cool-down to its default, even with next raised to 120 s.
  state.cooldown = Cooldown{t0 + seconds(1000), seconds(120)};
  ASSERT_TRUE(complete(state, peer(2), *secret, HandshakeRole::Responder, t0 + seconds(200)));
  EXPECT_EQ(state.cooldown, Cooldown{});
}

TEST_F(PairingTest, AttemptDeadlines) {
  const auto typed = SocketAddress::v4({10, 0, 0, 2}, 9000);
  // Before it starts, an attempt fails at connect_by (t0 + 15 s), with a message that depends on a
  // typed address, and it keeps that message even past ticket expiry because the connect check
  // comes first; once started, only ticket expiry at t0 + 120 s ends it.
  const struct {
    std::optional<SocketAddress> address;
    bool started;
    Instant now;
    const char* failure;  // nullptr: the attempt goes on
  } cases[] = {
      {std::nullopt, false, t0 + seconds(15) - milliseconds(1), nullptr},
      {std::nullopt, false, t0 + seconds(15), "pairing.device_not_found"},
      {typed, false, t0 + seconds(15), "pairing.manual_connection_failed"},
      {typed, false, t0 + seconds(200), "pairing.manual_connection_failed"},
      {std::nullopt, true, t0 + seconds(15), nullptr},
      {typed, true, t0 + seconds(120) - milliseconds(1), nullptr},
      {typed, true, t0 + seconds(120), "pairing.code_expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "started " << c.started << " at +"
                 << std::chrono::duration_cast<milliseconds>(c.now - t0).count() << " ms");
    PairingState state = attempt_state(c.address);
    // The transport loop's flag is set by hand to choose the branch that expire takes.
    std::get<phase::Attempt>(state.phase).started = c.started;
    const PairingPhase before = state.phase;
    expire(state, c.now);
    if (c.failure) {
      EXPECT_EQ(failure(state), i18n::tr(c.failure));
    } else {
      EXPECT_TRUE(state.phase == before);
    }
  }
}

TEST_F(PairingTest, ConfirmingExpiresWithItsTicket) {
  PairingState state = attempt_state();
  const HandshakeSecret secret = attempt(state).ticket;
  // Completing at t0 + 1 s keeps the attempt's ticket, so Confirming still ends at t0 + 120 s.
  ASSERT_TRUE(complete(state, peer(2), secret, HandshakeRole::Initiator, t0 + seconds(1)));
  expire(state, t0 + seconds(120) - milliseconds(1));
  EXPECT_TRUE(std::holds_alternative<phase::Confirming>(state.phase));
  expire(state, t0 + seconds(120));
  EXPECT_EQ(failure(state), i18n::tr("pairing.code_expired"));
}

// The transport thread sleeps until the next deadline, so it must be the moment `expire` acts.
TEST_F(PairingTest, NextDeadlineIsWhenExpiryFirstChangesThePhase) {
  PairingState started = attempt_state();
  // A started attempt has no connect window, so its deadline is the ticket expiry.
  std::get<phase::Attempt>(started.phase).started = true;
  PairingState confirming = attempt_state();
  ASSERT_TRUE(complete(confirming, peer(2), attempt(confirming).ticket, HandshakeRole::Initiator,
                       t0 + seconds(1)));
  const struct {
    const char* label;
    PairingPhase phase;
    std::optional<Instant> deadline;
  } cases[] = {
      {"idle", phase::Idle{}, std::nullopt},
      {"failed", phase::Failed{Message("no")}, std::nullopt},
      {"invitation", invitation_state().phase, t0 + seconds(120)},
      {"attempt waiting to start", attempt_state().phase, t0 + seconds(15)},
      {"attempt started", started.phase, t0 + seconds(120)},
      {"confirming", confirming.phase, t0 + seconds(120)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PairingState state = idle_state();
    state.phase = c.phase;
    ASSERT_EQ(next_deadline(state), c.deadline);
    if (!c.deadline) continue;
    // Checks both sides of each deadline: no change 1 ms before, a change exactly at it.
    expire(state, *c.deadline - milliseconds(1));
    EXPECT_TRUE(state.phase == c.phase) << "nothing happens before it";
    expire(state, *c.deadline);
    EXPECT_FALSE(state.phase == c.phase) << "expiry acts at it";
  }
}

TEST_F(PairingTest, ResponderSavesThenConfirms) {
  PairingState state = invitation_state();
  // A first accept makes the secret under test attempt 2, so finish can be shown to reject attempt
  // 1 of the same token.
  ASSERT_TRUE(accept_attempt(state, t0).has_value());
  const auto secret = accept_attempt(state, t0);
  ASSERT_TRUE(secret.has_value());

  ASSERT_TRUE(complete(state, peer(2), *secret, HandshakeRole::Responder, t0 + seconds(2)));
  EXPECT_TRUE(state.phase ==
              PairingPhase(phase::Confirming{ticket_of(*secret), HandshakeRole::Responder}));
  // Reads devices.json back to show that complete wrote the peer to disk as well as to memory.
  const auto saved = config::read_device_config(config_path());
  // read_device_config yields a result holding an optional, so both layers must be present.
  ASSERT_TRUE(saved.has_value() && saved->has_value());
  EXPECT_TRUE((*saved)->peers == std::vector<TrustedPeer>{peer(2)});
  EXPECT_TRUE(state.store.config.peers == std::vector<TrustedPeer>{peer(2)});

  // Only the attempt that saved may confirm: attempt 1 of the same code may not.
  PairingTicket other = ticket_of(*secret);
  other.attempt = 1;
  expect_error(finish(state, other, HandshakeRole::Responder, t0 + seconds(3)),
               "pairing.attempt_expired");
  ASSERT_TRUE(finish(state, *secret, HandshakeRole::Responder, t0 + seconds(3)));
  EXPECT_TRUE(std::holds_alternative<phase::Completed>(state.phase));
}

TEST_F(PairingTest, InitiatorSavesThenConfirms) {
  PairingState state = attempt_state();
  std::get<phase::Attempt>(state.phase).started = true;
  // On the initiator side, the Attempt phase's own ticket, with attempt number 0, is the secret.
  const HandshakeSecret secret = attempt(state).ticket;
  ASSERT_TRUE(complete(state, peer(3), secret, HandshakeRole::Initiator, t0 + seconds(20)));
  ASSERT_TRUE(finish(state, secret, HandshakeRole::Initiator, t0 + seconds(21)));
  EXPECT_TRUE(std::holds_alternative<phase::Completed>(state.phase));
  EXPECT_TRUE(state.store.config.peers == std::vector<TrustedPeer>{peer(3)});
}

TEST_F(PairingTest, CompleteRefusesSecretsThatNoLongerCount) {
  const PairingState attempting = attempt_state();
  const PairingTicket current = attempt(attempting).ticket;
  PairingTicket other_token = current;
  // Flipping one bit of the token gives a different exchange on the same code.
  other_token.token[0] ^= 1;
  const struct {
    const char* what;
    HandshakeSecret secret;
    HandshakeRole role;
    Instant now;
  } cases[] = {
      {"wrong role", current, HandshakeRole::Responder, t0},
      {"older token", other_token, HandshakeRole::Initiator, t0},
      {"at expiry", current, HandshakeRole::Initiator, t0 + seconds(120)},
      {"saved key", peer(2).key, HandshakeRole::Initiator, t0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PairingState state = attempt_state();
    state.phase = attempting.phase;
    // Each refusal leaves the phase, the in-memory peers and the disk untouched.
    expect_error(complete(state, peer(2), c.secret, c.role, c.now), "pairing.attempt_expired");
    EXPECT_TRUE(state.phase == attempting.phase);
    EXPECT_TRUE(state.store.config.peers.empty());
    EXPECT_FALSE(std::filesystem::exists(config_path()));
  }
}

TEST_F(PairingTest, PairingWithItselfIsRefusedAndThePhaseStays) {
  for (const HandshakeRole role : {HandshakeRole::Initiator, HandshakeRole::Responder}) {
    // Initiators use the attempt's own ticket; responders need a counted attempt from
    // accept_attempt.
    PairingState state = role == HandshakeRole::Initiator ? attempt_state() : invitation_state();
    HandshakeSecret secret;
    if (role == HandshakeRole::Initiator) {
      secret = attempt(state).ticket;
    } else {
      auto accepted = accept_attempt(state, t0);
      ASSERT_TRUE(accepted.has_value());
      secret = *accepted;
    }
    const PairingPhase before = state.phase;
    TrustedPeer self = peer(2);
    // A peer with this computer's own id makes the save fail with config.self_pairing before any
    // phase change or file write.
    self.id = state.store.config.id;
    expect_error(complete(state, self, secret, role, t0), "config.self_pairing");
    EXPECT_TRUE(state.phase == before);
    EXPECT_FALSE(std::filesystem::exists(config_path()));
  }
}

TEST_F(PairingTest, FinishAfterFailureKeepsTheSavedPeer) {
  PairingState state = attempt_state();
  const HandshakeSecret secret = attempt(state).ticket;
  ASSERT_TRUE(complete(state, peer(2), secret, HandshakeRole::Initiator, t0));
  // A failure during Confirming fails the phase, but the peer already saved by complete stays on
  // disk.
  attempt_failed(state, secret, HandshakeRole::Initiator, t0);
  EXPECT_EQ(failure(state), i18n::tr("pairing.connection_failed"));
  expect_error(finish(state, secret, HandshakeRole::Initiator, t0), "pairing.attempt_expired");
  EXPECT_EQ(failure(state), i18n::tr("pairing.connection_failed"));
  const auto saved = config::read_device_config(config_path());
  ASSERT_TRUE(saved.has_value() && saved->has_value());
  EXPECT_TRUE((*saved)->peers == std::vector<TrustedPeer>{peer(2)});
}

TEST_F(PairingTest, FinishRefusesOtherSidesAndLateConfirmations) {
  PairingState state = attempt_state();
  const HandshakeSecret secret = attempt(state).ticket;
  ASSERT_TRUE(complete(state, peer(2), secret, HandshakeRole::Initiator, t0));
  const PairingPhase confirming = state.phase;
  // A wrong role, a call exactly at expiry and a PeerKey secret are all refused without leaving
  // Confirming.
  expect_error(finish(state, secret, HandshakeRole::Responder, t0), "pairing.attempt_expired");
  expect_error(finish(state, secret, HandshakeRole::Initiator, t0 + seconds(120)),
               "pairing.attempt_expired");
  expect_error(finish(state, peer(2).key, HandshakeRole::Initiator, t0), "pairing.attempt_expired");
  EXPECT_TRUE(state.phase == confirming);
}

TEST_F(PairingTest, FailedHandshakesOfOtherExchangesChangeNothing) {
  PairingState attempting = attempt_state();
  const PairingTicket current = attempt(attempting).ticket;
  PairingTicket earlier = current;
  // Flipping the top bit of the last token byte gives another exchange's ticket.
  earlier.token[15] ^= 0x80;

  PairingState confirming = attempt_state();
  // Confirming is built from the current ticket with attempt 0, so other_attempt differs only in
  // its number.
  confirming.phase = phase::Confirming{current, HandshakeRole::Initiator};
  PairingTicket other_attempt = current;
  other_attempt.attempt = 2;

  // Only the matching exchange, in its own role, fails the phase; every mismatch leaves it
  // unchanged.
  const struct {
    const char* what;
    PairingPhase phase;
    HandshakeSecret secret;
    HandshakeRole role;
    bool fails;
  } cases[] = {
      {"attempt", attempting.phase, current, HandshakeRole::Initiator, true},
      {"attempt, wrong role", attempting.phase, current, HandshakeRole::Responder, false},
      {"attempt, earlier token", attempting.phase, earlier, HandshakeRole::Initiator, false},
      {"attempt, saved key", attempting.phase, peer(2).key, HandshakeRole::Initiator, false},
      {"confirming", confirming.phase, current, HandshakeRole::Initiator, true},
      {"confirming, wrong role", confirming.phase, current, HandshakeRole::Responder, false},
      {"confirming, other attempt", confirming.phase, other_attempt, HandshakeRole::Initiator,
       false},
      {"completed", phase::Completed{}, current, HandshakeRole::Initiator, false},
      {"idle", phase::Idle{}, current, HandshakeRole::Initiator, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PairingState state = idle_state();
    state.phase = c.phase;
    attempt_failed(state, c.secret, c.role, t0);
    if (c.fails) {
      EXPECT_EQ(failure(state), i18n::tr("pairing.connection_failed"));
    } else {
      EXPECT_TRUE(state.phase == c.phase);
    }
  }
}

TEST_F(PairingTest, FindPeerYieldsTheSavedKey) {
  // Peers 2 and 3 are saved; device(4) is unknown, and device(1) is this computer's own id, not a
  // saved peer.
  PairingState state{store({peer(2), peer(3)}), {}, phase::Idle{}, {}};
  const auto key = find_peer(state, device(3));
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(*key == peer(3).key);
  expect_error(find_peer(state, device(4)), "pairing.not_paired");
  expect_error(find_peer(state, device(1)), "pairing.not_paired");
}

}  // namespace
}  // namespace quillet::pairing
