/*
 * Drives the pairing phase machine over a lock-guarded PairingState: a responder opens an
 * invitation and counts incoming attempts on its code, an initiator starts an attempt with a typed
 * code, and both pass through Confirming to Completed or Failed. Each exchange is named by its
 * ticket's random token, and in Confirming also by its attempt number; complete and finish refuse
 * secrets that no longer match the phase, and attempt_failed ignores them. expire and
 * next_deadline share the same deadlines, so a caller can sleep until one and then apply it.
 * Exhausted codes start a doubling cool-down on incoming attempts.
 */
#include "pairing/state.hpp"

#include <algorithm>
#include <utility>

#include "crypto/random.hpp"
#include "i18n/context.hpp"
#include "i18n/i18n.hpp"
#include "lib/invariant.hpp"
#include "pairing/code.hpp"

namespace quillet::pairing {
namespace {

// The ticket of a pairing secret; a saved peer key names no pairing exchange.
const PairingTicket* ticket_of(const HandshakeSecret& secret) {
  return std::get_if<PairingTicket>(&secret);
}

void set_failed(PairingState& state, std::string_view key) {
  state.phase = phase::Failed{i18n::tr_message(key)};
}

}  // namespace

PairingGuard lock_state(PoisonMutex<PairingState>& shared) {
  auto guard = shared.lock();
  // A lock poisoned while held, as when a holder throws, is reported as a broken invariant instead
  // of handing out a guard.
  if (!guard) throw BrokenInvariant(i18n::tr("pairing.lock_poisoned"));
  return std::move(*guard);
}

SharedPairing new_state(ConfigStore store, Instant now) {
  auto shared = std::make_shared<PoisonMutex<PairingState>>(
      PairingState{std::move(store), {}, phase::Idle{}, {}});
  auto state = lock_state(*shared);
  if (state->store.config.peers.empty()) renew_invitation(*state, now);
  return shared;
}

Result<std::string> create_invitation(PairingState& state, Instant now) {
  // Code first, then token: if either draw fails, the error returns before the phase is touched,
  // so the old phase stays.
  auto code = draw_code();
  if (!code) return fail(std::move(code.error()));
  auto token = crypto::random_bytes();
  if (!token) return fail(std::move(token.error()));
  state.phase = phase::Invitation{PairingTicket{*code, now + kTicketLifetime, *token, 0}, 0};
  return code;
}

void renew_invitation(PairingState& state, Instant now) {
  if (!create_invitation(state, now)) set_failed(state, "pairing.generate_code_failed");
}

Status start_attempt(PairingState& state, std::string_view code, std::optional<std::string> device,
                     std::optional<SocketAddress> address, Instant now) {
  // Normalizing first means " 12 34\t5\n6 " is accepted as 123456; an invalid code leaves the
  // phase unchanged.
  std::string normalized = normalize_code(code);
  if (!is_code(normalized)) return fail(tr_error("pairing.invalid_code"));
  auto token = crypto::random_bytes();
  if (!token) return fail(std::move(token.error()));
  state.phase = phase::Attempt{
      .ticket = PairingTicket{std::move(normalized), now + kTicketLifetime, *token, 0},
      .device = std::move(device),
      .connect_by = now + kConnectWindow,
      .address = std::move(address),
      .started = false,
  };
  return {};
}

void reset_cooldown(PairingState& state) {
  state.cooldown = Cooldown{};
}

Status admit_attempt(PairingState& state, Instant now) {
  // Running expire first renews a code past its lifetime, so the check is made against the fresh
  // invitation.
  expire(state, now);
  const auto* invitation = std::get_if<phase::Invitation>(&state.phase);
  if (!invitation) return fail(tr_error("pairing.invitation_expired"));
  // Five counted attempts refuse further ones until the code is renewed; an unexpired cool-down
  // refuses them even on a fresh code.
  if (invitation->attempts >= kMaxAttempts ||
      (state.cooldown.until && now < *state.cooldown.until)) {
    return fail(tr_error("pairing.too_many_attempts"));
  }
  return {};
}

Result<HandshakeSecret> accept_attempt(PairingState& state, Instant now) {
  if (Status admitted = admit_attempt(state, now); !admitted) {
    return fail(std::move(admitted.error()));
  }
  auto* invitation = std::get_if<phase::Invitation>(&state.phase);
  ++invitation->attempts;
  PairingTicket ticket = invitation->ticket;
  // The secret gets a copy of the ticket stamped with this attempt's number, 3 for the third, so
  // later calls can tell it apart from other exchanges on the same code.
  ticket.attempt = invitation->attempts;
  return HandshakeSecret{std::move(ticket)};
}

Status complete(PairingState& state, TrustedPeer peer, const HandshakeSecret& secret,
                HandshakeRole role, Instant now) {
  const PairingTicket* ticket = ticket_of(secret);
  const PairingTicket* current = nullptr;
  if (role == HandshakeRole::Initiator) {
    if (auto* attempt = std::get_if<phase::Attempt>(&state.phase)) current = &attempt->ticket;
  } else if (auto* invitation = std::get_if<phase::Invitation>(&state.phase)) {
    current = &invitation->ticket;
  }
  // Only the token and the current ticket's expiry are checked here; finish later also requires
  // the attempt number kept in Confirming.
  if (!ticket || !current || current->token != ticket->token || now >= current->expires) {
    return fail(tr_error("pairing.attempt_expired"));
  }
  // A failed save, such as one with this computer's own id, returns its error with phase and
  // cool-down untouched.
  if (auto saved = config::upsert_trusted_peer(state.store, std::move(peer)); !saved) {
    return saved;
  }
  reset_cooldown(state);
  // Confirming keeps the secret's ticket, attempt number included, so finish and attempt_failed
  // can demand this exact exchange.
  state.phase = phase::Confirming{*ticket, role};
  return {};
}

namespace {

// Whether the phase is `Confirming` for exactly this exchange and side.
bool confirms(const PairingState& state, const PairingTicket* ticket, HandshakeRole role) {
  const auto* confirming = std::get_if<phase::Confirming>(&state.phase);
  return ticket && confirming && confirming->role == role &&
         confirming->ticket.token == ticket->token && confirming->ticket.attempt == ticket->attempt;
}

}  // namespace

Status finish(PairingState& state, const HandshakeSecret& secret, HandshakeRole role, Instant now) {
  const PairingTicket* ticket = ticket_of(secret);
  if (!confirms(state, ticket, role) ||
      now >= std::get<phase::Confirming>(state.phase).ticket.expires) {
    return fail(tr_error("pairing.attempt_expired"));
  }
  state.phase = phase::Completed{};
  return {};
}

void attempt_failed(PairingState& state, const HandshakeSecret& secret, HandshakeRole role,
                    Instant now) {
  const PairingTicket* ticket = ticket_of(secret);
  if (!ticket) return;
  if (const auto* invitation = std::get_if<phase::Invitation>(&state.phase)) {
    // Attempt 0 was never counted; a counted attempt failing renews the code only once all five
    // have been accepted, so earlier failures keep the same code.
    if (role == HandshakeRole::Responder && invitation->ticket.token == ticket->token &&
        ticket->attempt != 0 && invitation->attempts >= kMaxAttempts) {
      // Someone may be guessing codes: a fresh code alone would give them five more tries at
      // once, so incoming attempts wait out a cool-down that grows with each exhausted code.
      state.cooldown.until = now + state.cooldown.next;
      // Waits grow 30, 60, 120 s and so on; doubling 1920 s gives 3840, which the cap turns into
      // 3600.
      state.cooldown.next = std::min(state.cooldown.next * 2, kMaxCooldown);
      renew_invitation(state, now);
    }
  } else if (const auto* attempt = std::get_if<phase::Attempt>(&state.phase)) {
    if (role == HandshakeRole::Initiator && attempt->ticket.token == ticket->token) {
      set_failed(state, "pairing.connection_failed");
    }
  } else if (confirms(state, ticket, role)) {
    set_failed(state, "pairing.connection_failed");
  }
}

void expire(PairingState& state, Instant now) {
  if (const auto* invitation = std::get_if<phase::Invitation>(&state.phase)) {
    // An expired invitation is renewed rather than failed: attempts reset to 0, but the cool-down
    // stays.
    if (invitation->ticket.expires <= now) renew_invitation(state, now);
    return;
  }
  const PairingTicket* ticket = nullptr;
  if (const auto* attempt = std::get_if<phase::Attempt>(&state.phase)) {
    // Only an unstarted attempt has a connect deadline; its message depends on whether the user
    // typed an address.
    if (!attempt->started && attempt->connect_by <= now) {
      set_failed(state, attempt->address ? "pairing.manual_connection_failed"
                                         : "pairing.device_not_found");
      return;
    }
    ticket = &attempt->ticket;
  } else if (const auto* confirming = std::get_if<phase::Confirming>(&state.phase)) {
    ticket = &confirming->ticket;
  }
  // Deadlines act at their instant, since expires <= now: a ticket made at t0 fails at exactly t0
  // + 120 s.
  if (ticket && ticket->expires <= now) set_failed(state, "pairing.code_expired");
}

std::optional<Instant> next_deadline(const PairingState& state) {
  if (const auto* invitation = std::get_if<phase::Invitation>(&state.phase)) {
    return invitation->ticket.expires;
  }
  if (const auto* attempt = std::get_if<phase::Attempt>(&state.phase)) {
    if (attempt->started) return attempt->ticket.expires;
    // Before the connection starts, the earlier deadline wakes the caller; with the defaults that
    // is connect_by, 15 s against the ticket's 120 s.
    return std::min(attempt->connect_by, attempt->ticket.expires);
  }
  if (const auto* confirming = std::get_if<phase::Confirming>(&state.phase)) {
    return confirming->ticket.expires;
  }
  return std::nullopt;
}

Result<PeerKey> find_peer(const PairingState& state, const DeviceId& id) {
  const auto& peers = state.store.config.peers;
  const auto peer = std::ranges::find(peers, id, &TrustedPeer::id);
  if (peer == peers.end()) return fail(tr_error("pairing.not_paired"));
  return peer->key;
}

}  // namespace quillet::pairing
