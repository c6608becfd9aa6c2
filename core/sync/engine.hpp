#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "clipboard/facility.hpp"
#include "clipboard/snapshot.hpp"
#include "lib/sync_status.hpp"
#include "sync/sender.hpp"
#include "sync/state.hpp"

namespace quillet::sync {

/// The receiving end of the engine's incoming channel.
using IncomingReceiver = channel::Receiver<transport::IncomingEvent>;

/// The send jobs of the cycle loop, by connection.
using PendingSends = std::map<transport::ConnectionId, PendingSend>;

/// The longest time between two full cycles.
inline constexpr std::chrono::milliseconds kCycle{250};
/// How often the transfer cache is cleaned.
inline constexpr std::chrono::seconds kCleanupInterval{300};
/// Incoming events taken at most before the engine looks whether a full cycle is due.
inline constexpr size_t kEventsPerCycle = 32;

/// The engine thread's body: runs the engine until the transport stops; its result is unused.
void run_sync_thread(std::unique_ptr<clipboard::Clipboard> clipboard, transport::Transport transport,
                     IncomingReceiver incoming, DeviceId device_id, SharedSyncStatus status,
                     std::chrono::milliseconds cycle = kCycle);

/// Seeds the state from the clipboard, then runs until the transport stops or the connection
/// list cannot be read: incoming events are handled as they arrive, and a full cycle (expiry,
/// cleanup, finished sends, capture and send, stale sends, status) runs `cycle` after the last
/// one began, or at once when the clipboard may have changed, a delivery result came or a send
/// finished. Returns after every sending thread has ended.
Status run_sync_engine(clipboard::Clipboard& clipboard, const transport::Transport& transport,
                       IncomingReceiver& incoming, const DeviceId& device_id,
                       const SharedSyncStatus& status, std::chrono::milliseconds cycle = kCycle);

/// A fresh state for `device_id`, with this run's message id prefix.
SyncState new_sync_state(const DeviceId& device_id);

/// Registers a captured snapshot: false for a file list from the own transfer cache; a new
/// fingerprint makes a new version that is newer than every version seen before.
bool note_local_snapshot(SyncState& state, const clipboard::ClipboardSnapshot& snapshot,
                         std::chrono::system_clock::time_point wall = std::chrono::system_clock::now());

/// Whether `connection` still needs the current value now.
bool needs_send(const SyncState& state, Instant now, transport::ConnectionId connection);

/// The connected ids that still need the current value, in their order.
std::vector<transport::ConnectionId> connections_needing_send(
    const SyncState& state, Instant now, const std::vector<transport::ConnectionId>& connected);

/// Takes out of the table every job whose thread has ended.
std::vector<std::pair<transport::ConnectionId, PendingSend>> take_finished_sends(
    PendingSends& pending);

/// Records how a send of `version` to `connections` ended: up to date, or a back-off of 1, 2,
/// 4 ... 30 s; connections no longer connected get neither.
void record_delivery_outcome(SyncState& state, const VersionStamp& version,
                             const std::vector<transport::ConnectionId>& connections,
                             const std::vector<transport::ConnectionId>& connected,
                             const Status& outcome, Instant now);

/// The next message id: the run's prefix, a hyphen and the counter.
std::string next_message_id(SyncState& state);

}  // namespace quillet::sync
