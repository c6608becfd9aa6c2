/*
 * Builds the RuntimeStatus snapshot of a running core. runtime_status expands the listen
 * addresses, then takes the pairing lock and the status mutex in that order. It passes everything
 * to build_status, which turns peers, nearby devices, the pairing phase and the engine's texts
 * into plain values.
 */
#include "runtime/status.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "i18n/i18n.hpp"
#include "runtime/listen.hpp"

namespace quillet::runtime {
namespace {

bool contains(const std::vector<DeviceId>& ids, const DeviceId& id) {
  return std::ranges::find(ids, id) != ids.end();
}

}  // namespace

uint8_t attempt_phase(const pairing::PairingPhase& phase) {
  if (const auto* attempt = std::get_if<pairing::phase::Attempt>(&phase)) {
    // An attempt that has started or has an address counts as connecting; one still waiting on
    // discovery counts as looking.
    return attempt->started || attempt->address ? kAttemptConnecting : kAttemptLooking;
  }
  if (const auto* confirming = std::get_if<pairing::phase::Confirming>(&phase)) {
    // During confirmation, only the initiating side counts as connecting.
    return confirming->role == HandshakeRole::Initiator ? kAttemptConnecting : kNoAttempt;
  }
  return kNoAttempt;
}

RuntimeStatus build_status(const pairing::PairingState& state,
                           const std::vector<DeviceId>& connected, const SyncStatus& status,
                           std::vector<SocketAddress> listen_addresses, const SocketAddress& listen,
                           pairing::Instant now) {
  RuntimeStatus out;
  out.listen_addresses = std::move(listen_addresses);
  for (const TrustedPeer& peer : state.store.config.peers) {
    out.peers.push_back(PeerStatus{peer.name, peer.id, contains(connected, peer.id)});
  }
  for (const auto& device : state.discovered) {
    // Only discovered devices that offer pairing and are not already connected are listed as
    // nearby.
    if (device.pairing && !contains(connected, device.id)) {
      out.nearby.push_back(PeerStatus{device.name, device.id, false});
    }
  }
  // Sorted by id so that the nearby order stays the same between snapshots; stable_sort keeps the
  // discovery order for equal ids.
  std::ranges::stable_sort(out.nearby, {}, &PeerStatus::id);

  if (const auto* invitation = std::get_if<pairing::phase::Invitation>(&state.phase)) {
    const auto expires = invitation->ticket.expires;
    // An expired invitation shows no code. The seconds left are truncated, so 118.9 s remaining
    // shows as 118.
    if (now < expires) {
      out.pairing_code = invitation->ticket.code;
      out.code_seconds_left = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(expires - now).count());
    }
  }
  if (const auto* failed = std::get_if<pairing::phase::Failed>(&state.phase)) {
    out.pairing_error = i18n::render(failed->message);
  }
  out.paired = std::holds_alternative<pairing::phase::Completed>(state.phase);
  out.attempt_phase = attempt_phase(state.phase);

  // Rendered here, so that a change of language shows in the next snapshot.
  if (status.notice) out.notice = i18n::render(*status.notice);
  if (status.message) out.sync_message = i18n::render(*status.message);
  out.sending_files = status.sending_files;
  out.listen = listen;
  return out;
}

RuntimeStatus runtime_status(const RuntimeHandle& handle) {
  // Computed before the pairing lock is taken, so the interface lookup never runs under it.
  std::vector<SocketAddress> listen_addresses =
      handle.listen_addresses ? handle.listen_addresses->expand(handle.listen)
                              : expand_listen_addresses(handle.listen);
  auto state = pairing::lock_state(*handle.pairing);
  const std::vector<DeviceId> connected = transport::connected_devices(handle.transport);
  std::lock_guard status_lock(handle.status->mutex);
  return build_status(*state, connected, *handle.status, std::move(listen_addresses), handle.listen,
                      pairing::Clock::now());
}

}  // namespace quillet::runtime
