/*
 * Runs the clipboard sync engine: a Worker loop hands incoming peer events to the dispatcher as
 * they arrive and, on each full cycle, expires idle receives, cleans the cache, collects finished
 * send threads, captures the clipboard, starts sends of the current version, cancels stale ones
 * and publishes the status. SyncState is shared by the loop and the free functions below:
 * note_local_snapshot versions each new local value, needs_send and record_delivery_outcome decide
 * who gets it and when to retry. Each send runs on a SenderScope thread, tied to its PendingSend
 * entry by a cancel flag, a one-slot status channel and a shared outcome.
 */
#include "sync/engine.hpp"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "files/outgoing.hpp"
#include "i18n/context.hpp"
#include "lib/invariant.hpp"
#include "lib/log.hpp"
#include "sync/dispatcher.hpp"
#include "sync/text.hpp"

namespace quillet::sync {
namespace {

using transport::ConnectionId;

// Cap of the per-connection retry delay: doubling from 1 s reaches 16 s, and the next step, 32 s,
// is cut to this.
constexpr auto kMaxBackoff = std::chrono::seconds(30);
// Used to saturate the version and message counters instead of letting them wrap to zero.
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

std::string make_id_prefix() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Clamped to 0 so a clock set before the epoch still gives a non-negative number.
  const auto nanos = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  // Process id and start time in nanoseconds make the prefix differ between runs, so ids of a
  // restarted engine are unlikely to repeat earlier ones.
  return std::to_string(::getpid()) + "-" + std::to_string(nanos);
}

std::string summary_of(const clipboard::ClipboardSnapshot& snapshot) {
  struct Summary {
    std::string operator()(const clipboard::SharedText& text) const {
      return text_summary(text->size());
    }
    std::string operator()(const image::EncodedImage& image) const {
      return image::image_summary(image);
    }
    std::string operator()(const files::SharedOutgoingFiles& files) const {
      return files::outgoing_summary(*files);
    }
  };
  return std::visit(Summary{}, snapshot);
}

// The cycle loop and what it owns for one run of the engine.
class Worker {
 public:
  Worker(clipboard::Clipboard& clipboard, const transport::Transport& transport,
         IncomingReceiver& incoming, SyncState& state, const SharedSyncStatus& status,
         std::chrono::milliseconds cycle)
      : clipboard_(clipboard), transport_(transport), incoming_(incoming), state_(state),
        status_(status), cycle_(cycle) {}

  Status run() {
    // The same waker is handed to the clipboard watcher and the transport's stop, so either ends
    // the loop's wait at once.
    const std::function<void()> wake = incoming_.waker();
    clipboard_.watch_changes(wake);
    transport::wake_on_stop(transport_, wake);
    // What is on the clipboard at start is known, not new: it is sent only once it changes.
    if (auto seed = clipboard::read_clipboard_snapshot(clipboard_, state_.capture); seed && *seed) {
      // Only the fingerprint is stored: a later capture with the same fingerprint counts as
      // unchanged and gets no new version.
      state_.last_fingerprint = clipboard::snapshot_fingerprint(**seed);
    }
    Instant next_cleanup = Clock::now();
    Instant next_cycle = Clock::now();
    Status result;
    while (!transport_->stopping.load()) {
      // The wait is skipped while a cycle is already due; a wake forces a full cycle even before
      // next_cycle.
      if (!cycle_now_ && incoming_.wait_until(next_cycle) == channel::WaitResult::Woken) {
        cycle_now_ = true;
      }
      take_incoming();
      // A return from the wait that was not a wake only takes events; the loop then waits again
      // for the same deadline.
      if (!cycle_now_ && Clock::now() < next_cycle) continue;
      cycle_now_ = false;
      const Instant now = Clock::now();
      // The deadline counts from the start of this cycle, so a slow cycle shortens the wait after
      // it.
      next_cycle = now + cycle_;
      expire_idle_file_receives(state_.file_receives, now, transport_);
      expire_idle_image_receives(state_.image_receives, now, transport_);
      if (Clock::now() >= next_cleanup) {
        clean_cache_keeping_clipboard(clipboard_, state_);
        next_cleanup = Clock::now() + kCleanupInterval;
      }
      // A failure to read the connection list ends the engine with that error, after stop() has
      // run.
      auto connected = transport::connection_ids(transport_);
      if (!connected) {
        result = fail(std::move(connected.error()));
        break;
      }
      // Collected before capture, so finished connections are marked up to date or backed off and
      // leave pending_ before needs_send decides.
      collect_finished_sends(*connected);
      if (!connected->empty()) capture_and_send(*connected);
      // Runs after capture, so sends of a version superseded in this very cycle are cancelled at
      // once.
      cancel_stale_sends(*connected);
      publish();
    }
    stop();
    return result;
  }

 private:
  void take_incoming() {
    for (size_t n = 0; n < kEventsPerCycle; ++n) {
      auto event = incoming_.try_recv();
      if (!event) return;
      take_event(std::move(*event));
    }
  }

  void take_event(transport::IncomingEvent event) {
    const ConnectionId c = event.connection;
    // A closed connection still goes to the dispatcher so its receives are dropped; there is
    // nobody to answer, so the result is ignored.
    if (!event.message) {
      (void)handle_incoming_message(std::move(event), clipboard_, state_, transport_);
      return;
    }
    if (!transport::is_connected(transport_, c)) return;
    const wire::WireMessage& message = *event.message;
    if (const auto* result = std::get_if<wire::DeliveryResult>(&message)) {
      const auto pending = pending_.find(c);
      // Only a result for the id of that connection's pending send counts; any other result is
      // dropped.
      if (pending != pending_.end() && pending->second.id == result->id) {
        pending->second.status_sender.send(result->status);
        pending->second.cancel->store(true);
        cycle_now_ = true;  // the next value need not wait for the cycle
      }
      return;
    }
    // The clipboard is read first so a local copy made since the last cycle gets its newer version
    // before the peer's version is compared with it.
    if (opens_or_closes_a_value(message)) {
      if (auto snapshot = clipboard::read_clipboard_snapshot(clipboard_, state_.capture);
          snapshot && *snapshot) {
        note_local_snapshot(state_, **snapshot);
        abort_older_receives();
      }
    }
    // Copied because the event is moved into the dispatcher and the error path below still needs
    // the id.
    const std::string id = message_id(message);
    if (auto handled = handle_incoming_message(std::move(event), clipboard_, state_, transport_);
        !handled) {
      // The receive is dropped, the id remembered as Rejected so replays get the same answer, the
      // peer told, and the error kept for publish().
      state_.file_receives.erase({id, c});
      state_.image_receives.erase({id, c});
      remember_message_id(state_.recent_ids, id, wire::DeliveryStatus::Rejected);
      send_delivery_result(transport_, c, id, wire::DeliveryStatus::Rejected);
      log::line(handled.error().full_form());
      state_.incoming_error = std::move(handled.error());
    }
  }

  void abort_older_receives() {
    abort_older_file_receives(state_.file_receives, state_.current_version, state_.recent_ids,
                              transport_);
    abort_older_image_receives(state_.image_receives, state_.current_version, state_.recent_ids,
                               transport_);
  }

  void collect_finished_sends(const std::vector<ConnectionId>& connected) {
    for (auto& [connection, send] : take_finished_sends(pending_)) {
      scope_.join(send.thread);  // its body has returned; joining releases its stack
      // A thread that was stopped or left no result counts as a failed send, so its connection
      // backs off.
      Status outcome = send.outcome->stopped || !send.outcome->result
                           ? Status(fail(tr_error("sync.sending_thread_stopped")))
                           : *send.outcome->result;
      record_delivery_outcome(state_, send.version, {connection}, connected, outcome, Clock::now());
    }
  }

  void capture_and_send(const std::vector<ConnectionId>& connected) {
    auto snapshot = clipboard::read_clipboard_snapshot(clipboard_, state_.capture);
    if (!snapshot) {
      std::string text = snapshot.error().full_form();
      // Logged only when the text changes, so a lasting failure logs once rather than every cycle.
      if (!state_.capture_error || state_.capture_error->full_form() != text) {
        log::line(i18n::tr("sync.capture_failed", {{"message", text}}));
        state_.capture_error = std::move(snapshot.error());
      }
      return;
    }
    state_.capture_error.reset();
    if (!*snapshot) return;
    // A file list from the own transfer cache is never sent; marking every connection up to date
    // keeps it from being offered.
    if (!note_local_snapshot(state_, **snapshot)) {
      state_.up_to_date.insert(connected.begin(), connected.end());
      return;
    }
    abort_older_receives();
    if (!state_.held_version || *state_.held_version != state_.current_version) return;
    const Instant now = Clock::now();
    for (ConnectionId c : connected) {
      // A connection with a pending send gets no second one until that send is collected.
      if (needs_send(state_, now, c) && !pending_.contains(c)) start_send(c, **snapshot);
    }
  }

  void start_send(ConnectionId c, const clipboard::ClipboardSnapshot& snapshot) {
    // The version is fixed here; cancel_stale_sends and record_delivery_outcome compare it with
    // current.
    std::string id = next_message_id(state_);
    const VersionStamp version = state_.current_version;
    auto [status_sender, status_receiver] = channel::bounded<wire::DeliveryStatus>(1);
    transport::SharedFlag cancel = transport::make_flag(false);
    log::line(i18n::tr("sync.sending", {{"summary", summary_of(snapshot)}}));
    auto outcome = std::make_shared<SendOutcome>();
    const ThreadGroup::Id thread =
        scope_.start(transport_, c, id, version, snapshot, cancel, std::move(status_receiver),
                     outcome, incoming_.waker());
    // start_send is reached only for connections without a pending entry, so no entry is replaced.
    pending_.insert_or_assign(c, PendingSend{std::move(status_sender), std::move(id), cancel,
                                             std::move(outcome), thread, version,
                                             clipboard::is_file_list(snapshot)});
  }

  void cancel_stale_sends(const std::vector<ConnectionId>& connected) {
    for (auto& [c, send] : pending_) {
      // Outdated or disconnected sends are only flagged; their entries stay until the thread is
      // done and collected.
      if (send.version != state_.current_version || std::ranges::find(connected, c) == connected.end()) {
        send.cancel->store(true);
      }
    }
  }

  void publish() {
    const bool sending_files = std::ranges::any_of(pending_, [&](const auto& entry) {
      const PendingSend& send = entry.second;
      return send.files && send.version == state_.current_version && !send.cancel->load();
    });
    std::lock_guard lock(status_->mutex);
    status_->sending_files = sending_files;
    // One message is shown: an incoming error first, then a send error, then a capture error.
    status_->message = state_.incoming_error   ? state_.incoming_error
                       : state_.send_error     ? state_.send_error
                                               : state_.capture_error;
  }

  void stop() {
    // Every send is flagged and the transport shut down before join_all waits, so the threads are
    // asked to end first.
    for (auto& [c, send] : pending_) send.cancel->store(true);
    {
      std::lock_guard lock(status_->mutex);
      status_->sending_files = false;
    }
    transport::shutdown(transport_);
    pending_.clear();  // the scope below waits for the threads
    scope_.join_all();
  }

  clipboard::Clipboard& clipboard_;
  const transport::Transport& transport_;
  IncomingReceiver& incoming_;
  SyncState& state_;
  const SharedSyncStatus& status_;
  std::chrono::milliseconds cycle_;
  SenderScope scope_;
  PendingSends pending_;
  bool cycle_now_ = true;  // the first full cycle runs at once
};

}  // namespace

SyncState new_sync_state(const DeviceId& device_id) {
  SyncState state;
  state.device_id = device_id;
  state.id_prefix = make_id_prefix();
  return state;
}

void run_sync_thread(std::unique_ptr<clipboard::Clipboard> clipboard, transport::Transport transport,
                     IncomingReceiver incoming, DeviceId device_id, SharedSyncStatus status,
                     std::chrono::milliseconds cycle) {
  run_thread_body(
      [&] { (void)run_sync_engine(*clipboard, transport, incoming, device_id, status, cycle); });
}

Status run_sync_engine(clipboard::Clipboard& clipboard, const transport::Transport& transport,
                       IncomingReceiver& incoming, const DeviceId& device_id,
                       const SharedSyncStatus& status, std::chrono::milliseconds cycle) {
  SyncState state = new_sync_state(device_id);
  Worker worker(clipboard, transport, incoming, state, status, cycle);
  return worker.run();
}

bool note_local_snapshot(SyncState& state, const clipboard::ClipboardSnapshot& snapshot,
                         std::chrono::system_clock::time_point wall) {
  if (const auto* files = std::get_if<files::SharedOutgoingFiles>(&snapshot)) {
    if ((*files)->in_own_cache) return false;
  }
  const uint64_t fingerprint = clipboard::snapshot_fingerprint(snapshot);
  if (state.last_fingerprint == fingerprint) return true;
  state.last_fingerprint = fingerprint;
  const uint64_t next = state.current_version.millis == kMaxU64 ? kMaxU64
                                                                : state.current_version.millis + 1;
  const auto since_epoch = wall.time_since_epoch();
  const int64_t wall_millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // The larger of current + 1 and wall-clock ms keeps the version ahead: current 100 at wall 5000
  // gives 5000, current 9000 at wall 5000 gives 9001; a clock before the epoch uses current + 1.
  const uint64_t millis =
      since_epoch.count() < 0 ? next : std::max(next, static_cast<uint64_t>(wall_millis));
  state.current_version = VersionStamp{millis, state.device_id};
  state.held_version = state.current_version;
  // The new value is owed to every connection, so up-to-date marks, back-offs and old errors go.
  state.up_to_date.clear();
  state.backoff.clear();
  state.send_error.reset();
  state.incoming_error.reset();
  return true;
}

bool needs_send(const SyncState& state, Instant now, ConnectionId connection) {
  if (state.up_to_date.contains(connection)) return false;
  const auto backoff = state.backoff.find(connection);
  // A connection with a back-off waits until its retry time is reached.
  return backoff == state.backoff.end() || backoff->second.retry_at <= now;
}

std::vector<ConnectionId> connections_needing_send(const SyncState& state, Instant now,
                                                   const std::vector<ConnectionId>& connected) {
  std::vector<ConnectionId> out;
  for (ConnectionId c : connected) {
    if (needs_send(state, now, c)) out.push_back(c);
  }
  return out;
}

std::vector<std::pair<ConnectionId, PendingSend>> take_finished_sends(PendingSends& pending) {
  std::vector<std::pair<ConnectionId, PendingSend>> finished;
  for (auto it = pending.begin(); it != pending.end();) {
    // The acquire load pairs with the thread publishing done, so its outcome can be read once the
    // entry is taken.
    if (it->second.outcome->done.load(std::memory_order_acquire)) {
      finished.emplace_back(it->first, std::move(it->second));
      it = pending.erase(it);
    } else {
      ++it;
    }
  }
  return finished;
}

void record_delivery_outcome(SyncState& state, const VersionStamp& version,
                             const std::vector<ConnectionId>& connections,
                             const std::vector<ConnectionId>& connected, const Status& outcome,
                             Instant now) {
  // Outcomes of a superseded version change nothing, as they no longer describe the current value.
  if (version != state.current_version) return;
  const auto is_connected = [&](ConnectionId c) {
    return std::ranges::find(connected, c) != connected.end();
  };
  if (!outcome) {
    for (ConnectionId c : connections) {
      if (!is_connected(c)) continue;
      const auto existing = state.backoff.find(c);
      // First failure waits 1 s, each further one doubles it: 1, 2, 4, 8, 16, then 30 s.
      const std::chrono::seconds delay =
          existing == state.backoff.end() ? std::chrono::seconds(1)
                                          : std::min(existing->second.delay * 2, kMaxBackoff);
      state.backoff[c] = BackoffEntry{delay, now + delay};
    }
    std::string text = outcome.error().full_form();
    if (!state.send_error || state.send_error->full_form() != text) {
      log::line(i18n::tr("sync.send_failed", {{"message", text}}));
    }
    // The error is stored on every failure, though logged only when its text changes.
    state.send_error = outcome.error();
    return;
  }
  for (ConnectionId c : connections) {
    if (!is_connected(c)) continue;
    state.up_to_date.insert(c);
    state.backoff.erase(c);
  }
  // The send error stays until no connection is backing off.
  if (state.backoff.empty()) state.send_error.reset();
}

std::string next_message_id(SyncState& state) {
  // The counter stops at the maximum instead of wrapping; the first id ends in -1.
  if (state.message_counter != kMaxU64) ++state.message_counter;
  return state.id_prefix + "-" + std::to_string(state.message_counter);
}

}  // namespace quillet::sync
