#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "clipboard/facility.hpp"
#include "lib/error.hpp"
#include "sync/state.hpp"

namespace quillet::sync {

/// Decides and carries out one event from a peer (every event but delivery results and messages
/// of closed connections); an error is answered `Rejected` by the engine loop.
Status handle_incoming_message(transport::IncomingEvent event, clipboard::Clipboard& clipboard,
                               SyncState& state, const transport::Transport& transport,
                               Instant now = Clock::now());

/// The version check of a start or end message: true when it is to be handled further.
bool accept_incoming_version(SyncState& state, const transport::Transport& transport,
                             transport::ConnectionId connection, const std::string& id,
                             const VersionStamp& version);

/// Remembers `id` with its answer (the first mark stays).
void remember_message_id(RecentIds& ids, const std::string& id, wire::DeliveryStatus status);

/// Queues the answer for `id` on the control queue; a failure is ignored.
void send_delivery_result(const transport::Transport& transport, transport::ConnectionId connection,
                          const std::string& id, wire::DeliveryStatus status);

/// Records that a value from `connection` with `version` is now on the clipboard.
void mark_applied(SyncState& state, uint64_t fingerprint, transport::ConnectionId connection,
                  const VersionStamp& version);

/// Answers `Superseded` to, remembers and drops every receive older than `current`.
void abort_older_file_receives(std::map<ReceiveKey, FileReceive>& receives,
                               const VersionStamp& current, RecentIds& ids,
                               const transport::Transport& transport);
void abort_older_image_receives(std::map<ReceiveKey, ImageReceive>& receives,
                                const VersionStamp& current, RecentIds& ids,
                                const transport::Transport& transport);

/// Answers `Rejected` to and drops every receive idle for 300 s or more.
void expire_idle_file_receives(std::map<ReceiveKey, FileReceive>& receives, Instant now,
                               const transport::Transport& transport);
void expire_idle_image_receives(std::map<ReceiveKey, ImageReceive>& receives, Instant now,
                                const transport::Transport& transport);

/// Drops every receive of `connection`, silently.
void drop_file_receives_of(std::map<ReceiveKey, FileReceive>& receives,
                           transport::ConnectionId connection);
void drop_image_receives_of(std::map<ReceiveKey, ImageReceive>& receives,
                            transport::ConnectionId connection);

/// The paths the cache cleanup must keep: the clipboard's file list and every receive's
/// transfer directory.
Result<std::vector<std::filesystem::path>> read_clipboard_paths(clipboard::Clipboard& clipboard,
                                                                const SyncState& state);

/// Cleans the transfer cache, keeping what the clipboard and the receives use.
void clean_cache_keeping_clipboard(clipboard::Clipboard& clipboard, const SyncState& state);

/// The flattened errors of the dispatcher: the key's text with %{error} = the cause's full form.
Error file_transfer_rejected(const Error& cause);
Error file_completion_failed(const Error& cause);
Error image_transfer_rejected(const Error& cause);
Error image_completion_failed(const Error& cause);
Error apply_image_failed(const Error& cause);

/// Whether the message opens or closes a value (`Clipboard`, the transfer and image starts and
/// ends): those pass the version check, are answered and are replayed.
bool opens_or_closes_a_value(const wire::WireMessage& message);

/// The id every message carries.
const std::string& message_id(const wire::WireMessage& message);

/// How long a receive may stay without activity.
inline constexpr std::chrono::seconds kReceiveIdleLimit{300};

}  // namespace quillet::sync
