#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "lib/fd.hpp"
#include "lib/records.hpp"
#include "lib/thread_group.hpp"
#include "pairing/discovered.hpp"
#include "pairing/state.hpp"
#include "transport/connect.hpp"
#include "transport/registry.hpp"

namespace quillet::transport {

/// The longest sleep between passes while the listener cannot be watched (an accept failed) or
/// the loop has no wake-up descriptor; otherwise it sleeps until its next deadline or event.
inline constexpr std::chrono::milliseconds kPassSleep{100};
/// Time between two connect cycles; the first runs in the first pass.
inline constexpr std::chrono::seconds kConnectCyclePeriod{2};
/// Handshake worker threads at most, accepting and connecting ones together.
inline constexpr size_t kMaxWorkers = 32;
/// Accepted-socket workers at most: the rest of `kMaxWorkers` stays for outgoing connects, so
/// that inbound junk cannot keep this computer from dialling its trusted peers.
inline constexpr size_t kMaxInboundWorkers = 24;
/// Accepted-socket handshakes at most from one source address at once.
inline constexpr size_t kMaxInboundPerSource = 4;
/// Sockets taken from the listener in one pass at most (its backlog holds 128), so that a
/// connection storm cannot keep the transport thread from the rest of its pass.
inline constexpr size_t kMaxAcceptsPerPass = 1024;

/// What the transport loop polls once per pass (discovery, when it started).
class DiscoveryPoller {
 public:
  virtual ~DiscoveryPoller() = default;
  /// Takes up what discovery has delivered since the last pass; never fails.
  virtual void poll(const pairing::SharedPairing& pairing) = 0;
  /// Has `wake` called, from any thread, whenever discovery delivers something to poll;
  /// without it the loop takes events up in its next pass for another reason.
  virtual void wake_on_event(std::function<void()> /*wake*/) {}
};

/// What the transport thread is given when it starts.
struct LoopConfig {
  /// A bound, non-blocking TCP listener; closed when the loop ends.
  UniqueFd listener;
  /// Discovery, or nothing when it did not start; dropped when the loop ends.
  std::unique_ptr<DiscoveryPoller> discovery;
  /// The connection registry; its `stopping` flag ends the loop.
  Transport transport;
  pairing::SharedPairing pairing;
  /// The engine's incoming channel; every registered connection gets a copy.
  IncomingSender incoming;
  /// The --connect text of the command line, unparsed.
  std::optional<std::string> connect_text;
};

/// The handshake worker threads of the transport loop, each with the device it works on.
class WorkerList {
 public:
  /// A list that calls `on_end` (when given) from each worker thread as it finishes.
  explicit WorkerList(std::function<void()> on_end = {}) : threads_(std::move(on_end)) {}
  WorkerList(const WorkerList&) = delete;
  WorkerList& operator=(const WorkerList&) = delete;

  /// Workers in the list, finished ones not yet reaped included.
  [[nodiscard]] size_t size() const { return workers_.size(); }
  /// The target of every worker in list order (all zero for accepted sockets).
  [[nodiscard]] std::vector<DeviceId> targets() const;
  /// Accepted-socket workers in the list.
  [[nodiscard]] size_t inbound() const;
  /// Accepted-socket workers whose peer has the address `source`.
  [[nodiscard]] size_t inbound_from(const std::string& source) const;
  /// Starts `body` on a new thread for `target`; a thread that cannot start throws
  /// `BrokenInvariant`. `source` is the peer address of an accepted socket, nothing otherwise.
  void spawn(const DeviceId& target, std::move_only_function<void()> body,
             std::optional<std::string> source = std::nullopt);
  /// Removes the workers whose thread has finished, without waiting for the others.
  void reap();
  /// Waits for every worker and empties the list.
  void join_all();

 private:
  struct Worker {
    DeviceId target;
    std::optional<std::string> source;
    ThreadGroup::Id thread;
  };
  std::vector<Worker> workers_;
  ThreadGroup threads_;  // declared last, so that it joins before the list goes
};

/// The transport thread's state between passes: its inputs, workers and next cycle time.
class TransportLoop {
 public:
  /// A loop over `config`; `wake`, when given, is called from other threads on a discovery
  /// event and whenever a worker finishes.
  explicit TransportLoop(LoopConfig config, std::function<void()> wake = {});
  /// Finishes the loop when that has not happened yet.
  ~TransportLoop() { finish(); }

  /// One pass, without its closing sleep, at monotonic time `now`: discovery poll, pairing
  /// expiry, reaping, every pending accept, and the connect cycle when it is due or was asked
  /// for (`pairing_changed`). A cycle that was asked for runs again in the following passes
  /// while it had to hold something back: an attempt whose device is not found yet, or a
  /// request whose device a running worker still serves (its end wakes the loop).
  void pass(pairing::Instant now);
  /// Waits for every worker, then drops discovery and closes the listener.
  void finish();
  /// The running workers.
  [[nodiscard]] const WorkerList& workers() const { return workers_; }
  /// When the next pass is due without an event: the connect cycle or a pairing deadline, and
  /// within `kPassSleep` after a failed accept. Set by `pass`.
  [[nodiscard]] pairing::Instant next_wake() const { return next_wake_; }
  /// The listener to wait on for incoming connections, or -1 when there is none or an accept
  /// failed in the last pass (a listener in error would end every wait at once).
  [[nodiscard]] int watched_listener() const;

 private:
  void accept_pending();
  // Returns whether it held something back (see `pass`).
  bool connect_cycle();

  LoopConfig config_;
  WorkerList workers_;
  std::optional<pairing::Instant> next_cycle_;
  bool asked_again_ = false;
  std::optional<pairing::Instant> pairing_deadline_;
  pairing::Instant next_wake_{};
  bool accept_failed_ = false;
};

/// The transport thread's body: a pass, then a sleep until the next deadline, an incoming
/// connection, a discovery event, a finished worker or the transport stopping; until stopping.
void run_loop(LoopConfig config);

/// Starts the transport thread; the caller joins it after setting the transport's `stopping`
/// flag (`transport::shutdown`). A thread that cannot start throws `BrokenInvariant`.
std::thread spawn_loop(LoopConfig config);

/// Whether an accepted socket from a source with `from_source` handshakes running gets a worker,
/// with `total` workers running of which `inbound` are accepted-socket ones.
bool admits_inbound(size_t total, size_t inbound, size_t from_source);

/// Worker body for one accepted socket: the accepting side of the handshake, failures logged.
void handle_accepted(UniqueFd socket, const Transport& transport,
                     const pairing::SharedPairing& pairing, const IncomingSender& incoming);

/// The discovered devices, in list order, that offer pairing and match the attempt's filter.
std::vector<pairing::DiscoveredDevice> pairing_candidates(
    const std::vector<pairing::DiscoveredDevice>& discovered,
    const pairing::phase::Attempt& attempt);

/// The requests of one connect cycle, decided under the pairing lock: trusted peers this side
/// dials, the --connect rule, and the start (or failure) of a pending pairing attempt.
std::vector<ConnectRequest> plan_connect_cycle(pairing::PairingState& state,
                                               const std::vector<DeviceId>& connected,
                                               const std::optional<std::string>& connect_text,
                                               std::span<const DeviceId> worker_targets);

/// The planned requests that start now, in order: not for a connected peer (paired ones), not
/// for a target a worker already serves, and not beyond the worker limit.
std::vector<ConnectRequest> startable_requests(std::vector<ConnectRequest> requests,
                                               const std::vector<DeviceId>& connected,
                                               std::vector<DeviceId> worker_targets);

}  // namespace quillet::transport
