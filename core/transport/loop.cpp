/*
 * Runs the transport's connection loop. Each pass polls discovery, expires pairing deadlines,
 * reaps finished worker threads, accepts inbound sockets and, once per cycle period or on request,
 * starts outgoing connection workers. plan_connect_cycle decides whom to dial from the trusted
 * peers and any pending pairing attempt, and startable_requests trims that plan to free worker
 * slots and unconnected targets. The shared pairing state is reached only through lock_state, and
 * connected devices are read before that lock is taken. WorkerList tracks each thread together
 * with its target and, for inbound workers, the source IP that admission is bounded by.
 */
#include "transport/loop.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "i18n/context.hpp"
#include "lib/invariant.hpp"
#include "lib/log.hpp"
#include "lib/wake_fd.hpp"
#include "pairing/address.hpp"
#include "transport/handshake.hpp"

namespace quillet::transport {
namespace {

using pairing::PairingState;
namespace phase = pairing::phase;

bool contains(std::span<const DeviceId> ids, const DeviceId& id) {
  return std::ranges::find(ids, id) != ids.end();
}

// The addresses to dial a trusted peer at: discovered ones first, then saved ones not yet
// listed, keeping only those that may be connected to.
std::vector<SocketAddress> peer_addresses(const PairingState& state, const TrustedPeer& peer) {
  std::vector<SocketAddress> addresses;
  const auto found = std::ranges::find(state.discovered, peer.id, &pairing::DiscoveredDevice::id);
  // Discovered addresses come first in their own order. A saved address is appended only when it
  // is not already present, so no address is listed twice.
  if (found != state.discovered.end()) addresses = found->addresses;
  for (const auto& saved : peer.addresses) {
    if (std::ranges::find(addresses, saved) == addresses.end()) addresses.push_back(saved);
  }
  // Filtering after the merge drops non-unicast entries from both sources. If nothing is left, the
  // caller skips the peer.
  std::erase_if(addresses, [](const SocketAddress& a) { return !pairing::require_unicast(a); });
  return addresses;
}

// Starts a pending attempt when its device can be told, or fails it when it cannot.
void apply_attempt_rule(PairingState& state, phase::Attempt& attempt,
                        const std::vector<DeviceId>& connected,
                        const std::optional<std::string>& connect_text,
                        std::span<const DeviceId> worker_targets,
                        std::vector<ConnectRequest>& requests) {
  auto candidates = pairing_candidates(state.discovered, attempt);
  const auto is_connected = [&](const pairing::DiscoveredDevice& d) {
    return contains(connected, d.id);
  };
  // This is recorded before connected candidates are removed, so an empty list can still be told
  // apart as "already connected" rather than "not found yet".
  const bool had_connected = std::ranges::any_of(candidates, is_connected);
  std::erase_if(candidates, is_connected);

  Endpoint endpoint;
  DeviceId target;
  // The order of precedence is the attempt's own address, then the connect text, then a single
  // unconnected candidate. Only the last sets target; the first two dial with target left at its
  // default value.
  if (attempt.address) {
    endpoint = std::vector{*attempt.address};
  } else if (connect_text) {
    endpoint = *connect_text;
  } else if (candidates.size() == 1) {
    endpoint = candidates.front().addresses;
    target = candidates.front().id;
  } else if (candidates.size() > 1) {
    state.phase = phase::Failed{i18n::tr_message("transport.multiple_pairing_devices")};
    return;
  } else if (had_connected) {
    state.phase = phase::Failed{i18n::tr_message("transport.already_connected")};
    return;
  } else {
    return;  // not found yet; the attempt's own deadline ends the wait
  }
  // When every worker slot is busy, or a worker already serves this target, the attempt stays
  // unstarted and is tried again on the next cycle.
  if (worker_targets.size() >= kMaxWorkers || contains(worker_targets, target)) return;

  attempt.started = true;
  pairing::PairingTicket ticket = attempt.ticket;
  // The request carries a copy of the ticket with attempt reset to 0, while the stored attempt
  // keeps its own ticket.
  ticket.attempt = 0;
  // Any request for the same target is replaced, and the pairing request goes first, so
  // startable_requests takes it before the worker limit can run out.
  std::erase_if(requests, [&](const ConnectRequest& r) { return r.target == target; });
  requests.insert(requests.begin(), ConnectRequest{std::move(ticket), target, std::move(endpoint)});
}

}  // namespace

std::vector<DeviceId> WorkerList::targets() const {
  std::vector<DeviceId> out;
  out.reserve(workers_.size());
  for (const auto& worker : workers_) out.push_back(worker.target);
  return out;
}

// A worker counts as inbound exactly when it was spawned with a source.
size_t WorkerList::inbound() const {
  return static_cast<size_t>(
      std::ranges::count_if(workers_, [](const Worker& w) { return w.source.has_value(); }));
}

size_t WorkerList::inbound_from(const std::string& source) const {
  return static_cast<size_t>(
      std::ranges::count_if(workers_, [&](const Worker& w) { return w.source == source; }));
}

void WorkerList::spawn(const DeviceId& target, std::move_only_function<void()> body,
                       std::optional<std::string> source) {
  workers_.push_back(Worker{target, std::move(source), threads_.spawn(std::move(body))});
}

void WorkerList::reap() {
  const std::vector<ThreadGroup::Id> ended = threads_.reap();
  // Only workers whose threads the group reports as ended are dropped, so running ones keep
  // counting against the limits.
  std::erase_if(workers_, [&](const Worker& worker) {
    return std::ranges::find(ended, worker.thread) != ended.end();
  });
}

void WorkerList::join_all() {
  threads_.join_all();
  workers_.clear();
}

TransportLoop::TransportLoop(LoopConfig config, std::function<void()> wake)
    : config_(std::move(config)), workers_(wake) {
  // Discovery events then ring the same wake-up that ends the loop's wait.
  if (config_.discovery && wake) config_.discovery->wake_on_event(std::move(wake));
}

void TransportLoop::pass(pairing::Instant now) {
  if (config_.discovery) config_.discovery->poll(config_.pairing);
  {
    auto state = pairing::lock_state(*config_.pairing);
    // The pairing deadline is refreshed under the lock on every pass. connect_cycle refreshes it
    // again after it may have changed the phase.
    pairing::expire(*state, now);
    pairing_deadline_ = pairing::next_deadline(*state);
  }
  workers_.reap();
  accept_pending();
  // exchange clears the request flag, so one request triggers one cycle; asked_again_ carries a
  // request over to the next pass.
  const bool asked = config_.transport->connect_now.exchange(false) || asked_again_;
  if (!next_cycle_ || now >= *next_cycle_ || asked) {
    // asked_again_ stays true only when the cycle was asked for and held work back, for example a
    // pairing attempt waiting for a free worker. The next pass then runs a cycle at once instead
    // of waiting kConnectCyclePeriod.
    asked_again_ = connect_cycle() && asked;
    next_cycle_ = now + kConnectCyclePeriod;
  }
  // Phases that workers or the runtime set later only move deadlines out or start ones at
  // least 15 s away, so this and the 2-second cycle never sleep past one.
  next_wake_ = *next_cycle_;
  if (pairing_deadline_) next_wake_ = std::min(next_wake_, *pairing_deadline_);
  // After an accept failure the listener is left out of the wait, so accepting is retried within
  // kPassSleep.
  if (accept_failed_) next_wake_ = std::min(next_wake_, now + kPassSleep);
}

int TransportLoop::watched_listener() const {
  // Returning -1 after a failed accept keeps the listener out of the wait until the next pass
  // retries it.
  return accept_failed_ ? -1 : config_.listener.get();
}

void TransportLoop::finish() {
  workers_.join_all();
  config_.discovery.reset();
  config_.listener.reset();
}

// Takes every pending connection: queued ones would otherwise wait in line behind dead ones
// and make an honest peer's time-out run out. Those without a free worker are closed at once.
void TransportLoop::accept_pending() {
  // The failure mark lasts for one pass only; each pass starts by retrying the listener.
  accept_failed_ = false;
  if (!config_.listener) return;
  // At most kMaxAcceptsPerPass sockets are taken per pass, which bounds how long accepting can
  // delay the connect cycle.
  for (size_t taken = 0; taken < kMaxAcceptsPerPass; ++taken) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    UniqueFd socket(::accept4(config_.listener.get(), reinterpret_cast<sockaddr*>(&from), &length,
                              SOCK_CLOEXEC));
    if (!socket) {
      // Interrupted or aborted accepts do not end the loop, but they still count toward the
      // per-pass limit.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // EAGAIN or EWOULDBLOCK means the queue is empty. Any other error is logged and marks the
      // listener failed for this pass.
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        log::line(i18n::tr("transport.accept_failed", {{"error", Error::last_os().full_form()}}));
        accept_failed_ = true;
      }
      return;
    }
    const auto peer =
        SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&from), length);
    // An address that cannot be parsed gives an empty source, so all such peers share a single
    // per-source quota.
    std::string source = peer ? peer->ip_text() : std::string();
    // All three limits must have room at once. A source that already holds kMaxInboundPerSource
    // workers is refused even when total slots are free.
    if (!admits_inbound(workers_.size(), workers_.inbound(), workers_.inbound_from(source))) {
      continue;  // closed here
    }
    // Inbound workers are listed under the zero id, so targets() contains zero once for each of
    // them.
    workers_.spawn(
        DeviceId::zero(),
        [socket = std::move(socket), transport = config_.transport, pairing = config_.pairing,
         incoming = config_.incoming]() mutable {
          handle_accepted(std::move(socket), transport, pairing, incoming);
        },
        std::move(source));
  }
}

bool TransportLoop::connect_cycle() {
  // Taken before the pairing lock, so that the two locks are never held together here.
  const std::vector<DeviceId> connected = connected_devices(config_.transport);
  std::vector<ConnectRequest> requests;
  bool attempt_waits = false;
  {
    auto state = pairing::lock_state(*config_.pairing);
    requests = plan_connect_cycle(*state, connected, config_.connect_text, workers_.targets());
    pairing_deadline_ = pairing::next_deadline(*state);
    const auto* attempt = std::get_if<phase::Attempt>(&state->phase);
    attempt_waits = attempt && !attempt->started;
  }
  // wanted counts every pairing request plus each paired request whose peer is not yet connected.
  const auto wanted = std::ranges::count_if(requests, [&](const ConnectRequest& r) {
    return !std::holds_alternative<PeerKey>(r.secret) || !contains(connected, r.target);
  });
  auto startable = startable_requests(std::move(requests), connected, workers_.targets());
  // For example, if wanted is 3 but the worker limit leaves only 2 startable, held_back is true,
  // and a requested cycle reruns on the next pass.
  const bool held_back = attempt_waits || std::cmp_less(startable.size(), wanted);
  for (auto& request : startable) {
    const DeviceId target = request.target;
    workers_.spawn(target, [request = std::move(request), transport = config_.transport,
                            pairing = config_.pairing, incoming = config_.incoming]() mutable {
      run_outgoing(std::move(request), transport, pairing, incoming);
    });
  }
  return held_back;
}

void run_loop(LoopConfig config) {
  // The transport handle is kept apart because config is moved into the loop below.
  const Transport transport = config.transport;
  // Without a wake-up descriptor (none left to open) the loop passes every `kPassSleep`.
  const std::shared_ptr<WakeFd> wake = WakeFd::create().value_or(nullptr);
  std::function<void()> ring;
  if (wake) ring = [wake] { wake->ring(); };
  TransportLoop loop(std::move(config), ring);
  // Stops and pairing changes ring the wake-up only when a wake descriptor exists; otherwise they
  // are noticed by the kPassSleep cap.
  if (ring) {
    wake_on_stop(transport, ring);
    wake_on_pairing_change(transport, ring);
  }
  while (!transport->stopping.load()) {
    // Cleared before the pass, so that a ring during the pass ends the next wait.
    if (wake) wake->clear();
    loop.pass(pairing::Clock::now());
    const auto now = pairing::Clock::now();
    const auto until = wake ? loop.next_wake() : std::min(loop.next_wake(), now + kPassSleep);
    const int watched[] = {loop.watched_listener(), wake ? wake->fd() : -1};
    wait_readable(watched, until, now);
  }
  // Worker threads are joined only after the loop has seen stopping.
  loop.finish();
}

std::thread spawn_loop(LoopConfig config) {
  return spawn_thread(
      [config = std::move(config)]() mutable { run_thread_body(run_loop, std::move(config)); });
}

bool admits_inbound(size_t total, size_t inbound, size_t from_source) {
  // All three comparisons are strict. For example, with kMaxInboundPerSource at 2, a third
  // concurrent worker from one source is refused.
  return total < kMaxWorkers && inbound < kMaxInboundWorkers && from_source < kMaxInboundPerSource;
}

void handle_accepted(UniqueFd socket, const Transport& transport,
                     const pairing::SharedPairing& pairing, const IncomingSender& incoming) {
  // std::nullopt is passed because an accepted socket has no planned request.
  auto result = open_connection(std::move(socket), std::nullopt, transport, pairing, incoming);
  if (!result) {
    log::line(i18n::tr("transport.connection_rejected", {{"error", result.error().full_form()}}));
  }
}

std::vector<pairing::DiscoveredDevice> pairing_candidates(
    const std::vector<pairing::DiscoveredDevice>& discovered, const phase::Attempt& attempt) {
  std::vector<pairing::DiscoveredDevice> out;
  for (const auto& device : discovered) {
    if (!device.pairing) continue;
    // A device passes when the attempt names no device, or names it by display name or by its hex
    // id. Devices not in pairing mode are always skipped.
    if (attempt.device && device.name != *attempt.device && device.id.to_hex() != *attempt.device) {
      continue;
    }
    out.push_back(device);
  }
  return out;
}

std::vector<ConnectRequest> plan_connect_cycle(PairingState& state,
                                               const std::vector<DeviceId>& connected,
                                               const std::optional<std::string>& connect_text,
                                               std::span<const DeviceId> worker_targets) {
  const DeviceConfig& config = state.store.config;
  std::vector<ConnectRequest> requests;
  for (const auto& peer : config.peers) {
    // Without saved addresses only the smaller id dials, so that two peers do not cross.
    if (!(config.id < peer.id) && peer.addresses.empty()) continue;
    auto addresses = peer_addresses(state, peer);
    if (addresses.empty()) continue;
    requests.push_back(ConnectRequest{peer.key, peer.id, std::move(addresses)});
  }

  // Only a pending attempt that has not started adds a request, so an attempt is handed to a
  // worker once.
  if (auto* attempt = std::get_if<phase::Attempt>(&state.phase)) {
    if (!attempt->started) {
      apply_attempt_rule(state, *attempt, connected, connect_text, worker_targets, requests);
    }
  } else if (connect_text && config.peers.size() == 1) {
    const auto* confirming = std::get_if<phase::Confirming>(&state.phase);
    if (!confirming || confirming->role != HandshakeRole::Initiator) {
      const TrustedPeer& peer = config.peers.front();
      std::erase_if(requests, [&](const ConnectRequest& r) { return r.target == peer.id; });
      requests.push_back(ConnectRequest{peer.key, peer.id, *connect_text});
    }
  }
  return requests;
}

std::vector<ConnectRequest> startable_requests(std::vector<ConnectRequest> requests,
                                               const std::vector<DeviceId>& connected,
                                               std::vector<DeviceId> worker_targets) {
  std::vector<ConnectRequest> out;
  for (auto& request : requests) {
    // Paired requests to devices already connected are dropped, while pairing requests are kept.
    const bool paired = std::holds_alternative<PeerKey>(request.secret);
    if (paired && contains(connected, request.target)) continue;
    if (contains(worker_targets, request.target)) continue;
    // worker_targets is a local copy that grows as requests are taken, so the limit and duplicate
    // checks also see earlier picks. With one slot left, the first eligible request takes it and
    // the rest are skipped.
    if (worker_targets.size() >= kMaxWorkers) continue;
    worker_targets.push_back(request.target);
    out.push_back(std::move(request));
  }
  return out;
}

}  // namespace quillet::transport
