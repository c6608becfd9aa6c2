#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "lib/error.hpp"
#include "lib/message.hpp"
#include "lib/poison_mutex.hpp"
#include "lib/records.hpp"
#include "lib/socket_address.hpp"
#include "pairing/discovered.hpp"

namespace quillet::pairing {

/// The monotonic clock that pairing deadlines are measured on.
using Clock = std::chrono::steady_clock;
/// A point on the monotonic clock.
using Instant = Clock::time_point;
/// 16 random bytes naming one invitation or attempt.
using Token = std::array<uint8_t, 16>;

/// How long a code stays valid from its creation.
inline constexpr std::chrono::seconds kTicketLifetime{120};
/// How long an attempt may wait for its outgoing connection to start.
inline constexpr std::chrono::seconds kConnectWindow{15};
/// Incoming attempts accepted per code; the next one is refused.
inline constexpr uint8_t kMaxAttempts = 5;
/// How long incoming attempts are refused after the first code whose attempts ran out; each
/// further exhausted code doubles it, up to `kMaxCooldown`.
inline constexpr std::chrono::seconds kFirstCooldown{30};
inline constexpr std::chrono::seconds kMaxCooldown{3600};

/// What both sides must agree on for one pairing exchange.
struct PairingTicket {
  /// Exactly six ASCII decimal digits.
  std::string code;
  /// When the ticket stops being valid.
  Instant expires;
  Token token{};
  /// The exchange's number within its invitation (1 to 5 on the responder side), else 0.
  uint8_t attempt = 0;

  friend bool operator==(const PairingTicket&, const PairingTicket&) = default;
};

/// The proof a side uses in a handshake: a saved peer key (paired mode) or a pairing ticket
/// (pairing mode, the `PairingCode` variant).
using HandshakeSecret = std::variant<PeerKey, PairingTicket>;

/// The variants of the pairing phase.
namespace phase {

/// No pairing activity.
struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
/// This computer shows a code and waits for incoming attempts.
struct Invitation {
  PairingTicket ticket;
  /// Incoming attempts accepted for this code, 0 to 5.
  uint8_t attempts = 0;
  friend bool operator==(const Invitation&, const Invitation&) = default;
};
/// This computer tries a typed code.
struct Attempt {
  PairingTicket ticket;
  /// A device name or 32 hexadecimal digits of a device id that limits whom to pair with.
  std::optional<std::string> device;
  /// When the outgoing connection must have been started.
  Instant connect_by;
  /// The address typed by the user, if any.
  std::optional<SocketAddress> address;
  /// Whether the transport loop has started the outgoing connection.
  bool started = false;
  friend bool operator==(const Attempt&, const Attempt&) = default;
};
/// Keys agreed and peer saved; waiting for the final confirmation.
struct Confirming {
  /// A copy of the secret's ticket, attempt number included.
  PairingTicket ticket;
  HandshakeRole role = HandshakeRole::Initiator;
  friend bool operator==(const Confirming&, const Confirming&) = default;
};
/// Pairing finished on this side.
struct Completed {
  friend bool operator==(const Completed&, const Completed&) = default;
};
/// Pairing failed; `message` is the translated text the window shows, kept with its key so that
/// the status shows it in the current language.
struct Failed {
  Message message;
  friend bool operator==(const Failed&, const Failed&) = default;
};

}  // namespace phase

/// The current pairing phase.
using PairingPhase = std::variant<phase::Idle, phase::Invitation, phase::Attempt, phase::Confirming,
                                  phase::Completed, phase::Failed>;

/// Throttling of code guessing: after a code's last allowed attempt failed, incoming attempts
/// are refused until `until`; the next exhausted code waits `next`.
struct Cooldown {
  std::optional<Instant> until;
  std::chrono::seconds next = kFirstCooldown;
  friend bool operator==(const Cooldown&, const Cooldown&) = default;
};

/// The record behind the pairing lock: configuration, discovered devices and pairing phase.
struct PairingState {
  ConfigStore store;
  /// In order of their last update; written only by discovery.
  std::vector<pairing::DiscoveredDevice> discovered;
  PairingPhase phase;
  Cooldown cooldown{};
};

/// The pairing state behind its lock, shared by the runtime, the transport and its workers.
using SharedPairing = std::shared_ptr<PoisonMutex<PairingState>>;
/// Holds the pairing lock and gives access to the state.
using PairingGuard = PoisonMutex<PairingState>::Guard;

/// Takes the pairing lock; a poisoned lock throws `BrokenInvariant` with `pairing.lock_poisoned`.
PairingGuard lock_state(PoisonMutex<PairingState>& shared);

/// The shared state for `store`, with an invitation open when it has no trusted peer.
SharedPairing new_state(ConfigStore store, Instant now = Clock::now());

/// Replaces the phase by a new invitation and returns its code; the phase stays on error.
Result<std::string> create_invitation(PairingState& state, Instant now = Clock::now());

/// A new invitation, or the `Failed` phase with `pairing.generate_code_failed`.
void renew_invitation(PairingState& state, Instant now = Clock::now());

/// Replaces the phase by an attempt with the typed `code`; the phase stays on error.
Status start_attempt(PairingState& state, std::string_view code, std::optional<std::string> device,
                     std::optional<SocketAddress> address, Instant now = Clock::now());

/// Ends the guessing cool-down (the user asked for a code, or a pairing completed).
void reset_cooldown(PairingState& state);

/// Whether an incoming pairing hello may go on towards the key exchange: the refusals of
/// `accept_attempt`, but nothing is counted, since no guess has been tested yet.
Status admit_attempt(PairingState& state, Instant now = Clock::now());
/// Counts one incoming attempt on the open invitation and returns its `PairingTicket` secret;
/// refused while the guessing cool-down runs. Called once this side is about to send its
/// key-exchange message, the point from which a guess can be tested.
Result<HandshakeSecret> accept_attempt(PairingState& state, Instant now = Clock::now());

/// Saves `peer` after the key exchange of `secret` and moves to `Confirming`.
Status complete(PairingState& state, TrustedPeer peer, const HandshakeSecret& secret,
                HandshakeRole role, Instant now = Clock::now());

/// Ends the confirmation of `secret`: `Confirming` becomes `Completed`.
Status finish(PairingState& state, const HandshakeSecret& secret, HandshakeRole role,
              Instant now = Clock::now());

/// Records that the pairing handshake of `secret` failed; stale secrets, and a responder's
/// exchange that was never counted (attempt 0), change nothing.
void attempt_failed(PairingState& state, const HandshakeSecret& secret, HandshakeRole role,
                    Instant now = Clock::now());

/// Applies the ticket and connection deadlines that `now` has reached.
void expire(PairingState& state, Instant now = Clock::now());

/// The earliest time at which `expire` would change the phase; nothing when no clock runs.
std::optional<Instant> next_deadline(const PairingState& state);

/// The saved key of the trusted peer `id`, or `pairing.not_paired`.
Result<PeerKey> find_peer(const PairingState& state, const DeviceId& id);

}  // namespace quillet::pairing
