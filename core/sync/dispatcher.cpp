/*
 * Applies incoming sync messages to the local clipboard and to the shared SyncState, and answers
 * the sender with delivery results. handle_incoming_message treats an event without a message as
 * the end of its connection and drops that connection's state. Otherwise it drops bad ids, answers
 * ids it has already seen, and passes the variant to Handler. Text is applied at once. Files and
 * images arrive as start, chunk and end messages, held in maps keyed by id and connection and
 * bounded by count and total bytes. Start and text messages first pass accept_incoming_version.
 * Each applied value is remembered, recorded by mark_applied and acknowledged.
 */
#include "sync/dispatcher.hpp"

#include <limits>

#include "clipboard/change.hpp"
#include "clipboard/snapshot.hpp"
#include "files/cleanup.hpp"
#include "i18n/context.hpp"
#include "image/encode.hpp"
#include "lib/log.hpp"
#include "lib/size_text.hpp"
#include "sync/text.hpp"

namespace quillet::sync {
namespace {

using transport::ConnectionId;
using wire::DeliveryStatus;

// Ids longer than 256 bytes are ignored. At most 16 file receives (64 GiB in total) and 4 image
// receives (256 MiB in total) can be in progress at once.
constexpr size_t kMaxIdLength = 256;
constexpr size_t kMaxFileReceives = 16;
constexpr uint64_t kMaxFileReceiveBytes = 68'719'476'736;
constexpr size_t kMaxImageReceives = 4;
constexpr uint64_t kMaxImageReceiveBytes = 268'435'456;

// Caps the sum at the maximum instead of wrapping, so huge sizes cannot wrap to a small total and
// pass a limit check; for example, max − 1 plus 5 gives max.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Each receive of a version below `current` is answered Superseded and removed. Its id is
// remembered, so a later repeat of that id gets the same answer.
template <class Map>
void abort_older(Map& receives, const VersionStamp& current, RecentIds& ids,
                 const transport::Transport& transport) {
  for (auto it = receives.begin(); it != receives.end();) {
    if (it->second.version < current) {
      const auto& [id, connection] = it->first;
      remember_message_id(ids, id, DeliveryStatus::Superseded);
      send_delivery_result(transport, connection, id, DeliveryStatus::Superseded);
      it = receives.erase(it);
    } else {
      ++it;
    }
  }
}

// Receives with no chunk for `kReceiveIdleLimit` or longer are answered Rejected and removed;
// their ids are not remembered.
template <class Map>
void expire_idle(Map& receives, Instant now, const transport::Transport& transport) {
  for (auto it = receives.begin(); it != receives.end();) {
    if (now - it->second.last_activity >= kReceiveIdleLimit) {
      send_delivery_result(transport, it->first.second, it->first.first, DeliveryStatus::Rejected);
      it = receives.erase(it);
    } else {
      ++it;
    }
  }
}

// Drops the connection's receives without answering, because the connection has ended.
template <class Map>
void drop_of(Map& receives, ConnectionId connection) {
  std::erase_if(receives, [&](const auto& entry) { return entry.first.second == connection; });
}

// Handles one message by its variant; `c` is the connection it came on.
class Handler {
 public:
  // Built for a single message. It keeps references to the clipboard, state and transport, so it
  // must not outlive the call.
  Handler(clipboard::Clipboard& clipboard, SyncState& state, const transport::Transport& transport,
          ConnectionId c, Instant now)
      : clipboard_(clipboard), state_(state), transport_(transport), c_(c), now_(now) {}

  // The fingerprint and summary are taken before the text is moved into the clipboard. A failed
  // write returns the error without remembering the id or acknowledging it, so a resent message is
  // handled again.
  Status operator()(wire::Clipboard& m) {
    if (!accept_incoming_version(state_, transport_, c_, m.id, m.version)) return {};
    const uint64_t fingerprint = clipboard::text_fingerprint(m.text);
    const std::string summary = text_summary(m.text.size());
    log::line(i18n::tr("sync.received", {{"summary", summary}}));
    if (auto written = with_context(clipboard_.write_text(std::move(m.text)),
                                    "clipboard.write_text_failed");
        !written) {
      return written;
    }
    remember_message_id(state_.recent_ids, m.id, DeliveryStatus::Applied);
    mark_applied(state_, fingerprint, c_, m.version);
    send_delivery_result(transport_, c_, m.id, DeliveryStatus::Applied);
    log::line(i18n::tr("sync.applied", {{"summary", summary}}));
    return {};
  }

  Status operator()(wire::TransferStart& m) {
    if (!accept_incoming_version(state_, transport_, c_, m.id, m.version)) return {};
    const ReceiveKey key{m.id, c_};
    // A restart under the same key replaces the old receive, so it neither counts against the
    // limit nor gets blocked by it.
    state_.file_receives.erase(key);
    // With 16 other receives in progress, a 17th is refused.
    if (state_.file_receives.size() >= kMaxFileReceives) {
      return fail(tr_error("sync.too_many_file_transfers"));
    }
    uint64_t total = 0;
    for (const wire::TransferEntry& entry : m.entries) {
      // The check runs before the addition, so the sum of entry sizes cannot wrap.
      if (entry.size > std::numeric_limits<uint64_t>::max() - total) {
        return fail(tr_error("sync.file_size_overflow"));
      }
      total += entry.size;
    }
    uint64_t in_progress = total;
    for (const auto& [other, receive] : state_.file_receives) {
      in_progress = saturating_add(in_progress, receive.total_size);
    }
    // Counts this transfer plus all others in progress against the 64 GiB limit.
    if (in_progress > kMaxFileReceiveBytes) return fail(tr_error("sync.file_size_limit"));
    const std::string label = state_.id_prefix + "-" + std::to_string(c_);
    // The current clipboard files plus the staging directories of the other receives, handed to
    // begin_receive.
    auto keep = read_clipboard_paths(clipboard_, state_);
    if (!keep) return fail(std::move(keep.error()));
    auto staging = files::begin_receive(m.id, label, std::move(m.entries), *keep);
    if (!staging) return fail(file_transfer_rejected(staging.error()));
    log::line(i18n::tr("sync.receiving_files", {{"summary", files::incoming_summary(*staging)}}));
    // `total` is stored so that later starts include it in their limit sum.
    state_.file_receives.insert_or_assign(
        key, FileReceive{std::move(*staging), now_, m.version, total});
    return {};
  }

  Status operator()(wire::TransferChunk& m) {
    const auto receive = state_.file_receives.find({m.id, c_});
    // Chunks for an unknown key are ignored silently, for example after an abort or an expiry.
    if (receive == state_.file_receives.end()) return {};
    // The activity time is refreshed before writing, so idle expiry counts from the latest chunk,
    // even a failed one.
    receive->second.last_activity = now_;
    if (auto written = files::write_chunk(receive->second.staging, m.file_index, m.offset, m.bytes);
        !written) {
      return fail(flatten_error("sync.file_chunk_failed", written.error()));
    }
    return {};
  }

  Status operator()(wire::TransferFileEnd& m) {
    // A file end for an unknown key is ignored silently, like a chunk.
    const auto receive = state_.file_receives.find({m.id, c_});
    if (receive == state_.file_receives.end()) return {};
    receive->second.last_activity = now_;
    if (auto finished = files::finish_file(receive->second.staging, m.file_index, m.sha256);
        !finished) {
      return fail(flatten_error("sync.file_verification_failed", finished.error()));
    }
    return {};
  }

  Status operator()(wire::TransferEnd& m) {
    // Extracting removes the receive before publishing, so a failure leaves no entry behind. An
    // end for an unknown key is only logged.
    auto node = state_.file_receives.extract({m.id, c_});
    if (!node) {
      log::line(i18n::tr("sync.file_transfer_missing", {{"id", m.id}}));
      return {};
    }
    FileReceive receive = std::move(node.mapped());
    // The summary is taken before the staging is moved into publishing.
    const std::string summary = files::incoming_summary(receive.staging);
    auto published = files::verify_and_publish(std::move(receive.staging));
    if (!published) return fail(file_completion_failed(published.error()));
    if (auto written = clipboard::write_clipboard_files(clipboard_, published->roots); !written) {
      // When the clipboard cannot list the published files, the published receive is finished
      // before the error is returned.
      files::finish_published_receive(std::move(*published));
      return fail(flatten_error("sync.write_file_list_failed", written.error()));
    }
    remember_message_id(state_.recent_ids, m.id, DeliveryStatus::Applied);
    mark_applied(state_, published->fingerprint, c_, receive.version);
    send_delivery_result(transport_, c_, m.id, DeliveryStatus::Applied);
    // Runs after the clipboard holds the new files, so the cache cleanup keeps them; this receive
    // has already left the map.
    clean_cache_keeping_clipboard(clipboard_, state_);
    log::line(i18n::tr("sync.completed", {{"summary", summary}}));
    return {};  // the published receive is dropped: its lock closes, its files stay
  }

  Status operator()(wire::TransferAbort& m) {
    // The id is remembered as Rejected without any reply. Both maps are cleared, because the id
    // could name either kind of receive.
    remember_message_id(state_.recent_ids, m.id, DeliveryStatus::Rejected);
    state_.file_receives.erase({m.id, c_});
    state_.image_receives.erase({m.id, c_});
    log::line(i18n::tr("sync.remote_aborted"));
    return {};
  }

  Status operator()(wire::ImageStart& m) {
    if (!accept_incoming_version(state_, transport_, c_, m.id, m.version)) return {};
    // With 4 image receives in progress a fifth is refused, even a restart of one of them, since
    // this key is not erased first.
    if (state_.image_receives.size() >= kMaxImageReceives) {
      return fail(tr_error("sync.too_many_image_transfers"));
    }
    uint64_t in_progress = m.size;
    for (const auto& [other, receive] : state_.image_receives) {
      in_progress = saturating_add(in_progress, receive.size);
    }
    // Counts this image plus all images in progress against the 256 MiB limit.
    if (in_progress > kMaxImageReceiveBytes) return fail(tr_error("sync.image_resource_limit"));
    auto assembly = image::begin_image_receive(m.fingerprint, m.width, m.height, m.size);
    if (!assembly) return fail(image_transfer_rejected(assembly.error()));
    log::line(i18n::tr("sync.receiving_image", {{"width", std::to_string(m.width)},
                                                {"height", std::to_string(m.height)},
                                                {"size", text::format_size(m.size)}}));
    state_.image_receives.insert_or_assign(
        ReceiveKey{m.id, c_}, ImageReceive{std::move(*assembly), now_, m.version, m.size});
    return {};
  }

  Status operator()(wire::ImageChunk& m) {
    const auto receive = state_.image_receives.find({m.id, c_});
    if (receive == state_.image_receives.end()) return {};
    receive->second.last_activity = now_;
    if (auto taken = image::receive_image_chunk(receive->second.assembly, m.offset, m.bytes);
        !taken) {
      return fail(flatten_error("sync.image_chunk_failed", taken.error()));
    }
    return {};
  }

  Status operator()(wire::ImageEnd& m) {
    // Like a file end: the receive is removed first, and an unknown key is only logged.
    auto node = state_.image_receives.extract({m.id, c_});
    if (!node) {
      log::line(i18n::tr("sync.image_transfer_missing", {{"id", m.id}}));
      return {};
    }
    ImageReceive receive = std::move(node.mapped());
    auto received = image::finish_image_receive(std::move(receive.assembly), m.sha256);
    if (!received) return fail(image_completion_failed(received.error()));
    const uint64_t fingerprint = received->fingerprint;
    // Captured again, these pixels must keep the fingerprint they came with, whatever our own
    // encoder would make of them.
    image::ImageEncodeCache::Entry encoding = image::received_encoding(*received);
    image::RgbaImage pixels{received->width, received->height, std::move(received->pixels)};
    if (auto written = clipboard_.write_image(std::move(pixels)); !written) {
      return fail(apply_image_failed(written.error()));
    }
    // The encoding is stored only after the clipboard write has succeeded.
    state_.capture.image.entry = std::move(encoding);
    remember_message_id(state_.recent_ids, m.id, DeliveryStatus::Applied);
    mark_applied(state_, fingerprint, c_, receive.version);
    send_delivery_result(transport_, c_, m.id, DeliveryStatus::Applied);
    log::line(i18n::tr("sync.image_applied"));
    return {};
  }

  Status operator()(wire::DeliveryResult&) { return {}; }  // the engine's, never handled here

 private:
  clipboard::Clipboard& clipboard_;
  SyncState& state_;
  const transport::Transport& transport_;
  ConnectionId c_;
  Instant now_;
};

}  // namespace

// Only messages that start or complete a value get a repeated answer for an id already seen;
// chunks and file ends of a known id are ignored silently.
bool opens_or_closes_a_value(const wire::WireMessage& message) {
  return std::holds_alternative<wire::Clipboard>(message) ||
         std::holds_alternative<wire::TransferStart>(message) ||
         std::holds_alternative<wire::TransferEnd>(message) ||
         std::holds_alternative<wire::ImageStart>(message) ||
         std::holds_alternative<wire::ImageEnd>(message);
}

// Every message alternative has an `id` member.
const std::string& message_id(const wire::WireMessage& message) {
  return std::visit([](const auto& m) -> const std::string& { return m.id; }, message);
}

Status handle_incoming_message(transport::IncomingEvent event, clipboard::Clipboard& clipboard,
                               SyncState& state, const transport::Transport& transport,
                               Instant now) {
  const ConnectionId c = event.connection;
  if (!event.message) {
    // An event without a message means the connection ended; its up-to-date mark, backoff and
    // receives go, and nothing is answered.
    state.up_to_date.erase(c);
    state.backoff.erase(c);
    drop_file_receives_of(state.file_receives, c);
    drop_image_receives_of(state.image_receives, c);
    return {};
  }
  wire::WireMessage& message = *event.message;
  const std::string& id = message_id(message);
  // Empty or overlong ids are dropped without a reply.
  if (id.empty() || id.size() > kMaxIdLength) return {};
  if (const auto mark = state.recent_ids.find(id)) {
    if (opens_or_closes_a_value(message)) send_delivery_result(transport, c, id, *mark);
    return {};
  }
  return std::visit(Handler(clipboard, state, transport, c, now), message);
}

// Example with current version v5: v3 is answered Superseded and refused. v5 equal to the held
// version is answered Applied and refused. v5 not held is accepted. v7 becomes current, clears the
// per-connection send state, aborts older receives and is accepted. The held check comes before
// the equality check.
bool accept_incoming_version(SyncState& state, const transport::Transport& transport,
                             ConnectionId connection, const std::string& id,
                             const VersionStamp& version) {
  if (version < state.current_version) {
    remember_message_id(state.recent_ids, id, DeliveryStatus::Superseded);
    send_delivery_result(transport, connection, id, DeliveryStatus::Superseded);
    return false;
  }
  if (state.held_version && version == *state.held_version) {
    remember_message_id(state.recent_ids, id, DeliveryStatus::Applied);
    send_delivery_result(transport, connection, id, DeliveryStatus::Applied);
    return false;
  }
  if (version == state.current_version) return true;
  state.current_version = version;
  state.up_to_date.clear();
  state.backoff.clear();
  state.send_error.reset();
  abort_older_file_receives(state.file_receives, state.current_version, state.recent_ids, transport);
  abort_older_image_receives(state.image_receives, state.current_version, state.recent_ids,
                             transport);
  return true;
}

void remember_message_id(RecentIds& ids, const std::string& id, wire::DeliveryStatus status) {
  ids.remember(id, status);
}

// The send result is discarded, so a lost acknowledgement is not reported.
void send_delivery_result(const transport::Transport& transport, ConnectionId connection,
                          const std::string& id, wire::DeliveryStatus status) {
  (void)transport::send(transport, connection, wire::DeliveryResult{id, status});
}

// Sets the held version, so a later message with that version is answered Applied without being
// applied again. Only the sending connection is marked up to date.
void mark_applied(SyncState& state, uint64_t fingerprint, ConnectionId connection,
                  const VersionStamp& version) {
  state.last_fingerprint = fingerprint;
  state.incoming_error.reset();
  state.capture_error.reset();
  state.held_version = version;
  state.backoff.clear();
  state.up_to_date.insert(connection);
  state.send_error.reset();
}

void abort_older_file_receives(std::map<ReceiveKey, FileReceive>& receives,
                               const VersionStamp& current, RecentIds& ids,
                               const transport::Transport& transport) {
  abort_older(receives, current, ids, transport);
}

void abort_older_image_receives(std::map<ReceiveKey, ImageReceive>& receives,
                                const VersionStamp& current, RecentIds& ids,
                                const transport::Transport& transport) {
  abort_older(receives, current, ids, transport);
}

void expire_idle_file_receives(std::map<ReceiveKey, FileReceive>& receives, Instant now,
                               const transport::Transport& transport) {
  expire_idle(receives, now, transport);
}

void expire_idle_image_receives(std::map<ReceiveKey, ImageReceive>& receives, Instant now,
                                const transport::Transport& transport) {
  expire_idle(receives, now, transport);
}

void drop_file_receives_of(std::map<ReceiveKey, FileReceive>& receives, ConnectionId connection) {
  drop_of(receives, connection);
}

void drop_image_receives_of(std::map<ReceiveKey, ImageReceive>& receives,
                            ConnectionId connection) {
  drop_of(receives, connection);
}

// A failure to read the clipboard fails the call. No files gives an empty list, to which the
// staging directories of the receives in progress are added.
Result<std::vector<std::filesystem::path>> read_clipboard_paths(clipboard::Clipboard& clipboard,
                                                                const SyncState& state) {
  auto listed = clipboard.read_files();
  if (!listed) {
    return fail(flatten_error("files.read_clipboard_before_cleanup_failed", listed.error()));
  }
  std::vector<std::filesystem::path> paths = listed->value_or(std::vector<std::filesystem::path>{});
  for (const auto& [key, receive] : state.file_receives) {
    paths.push_back(receive.staging.transfer_dir);
  }
  return paths;
}

void clean_cache_keeping_clipboard(clipboard::Clipboard& clipboard, const SyncState& state) {
  auto keep = read_clipboard_paths(clipboard, state);
  // If the clipboard cannot be read, nothing is cleaned, so no file still in use is removed.
  if (keep) files::clean_cache(*keep);
}

// Each wrapper tags its cause with a fixed message key.
Error file_transfer_rejected(const Error& cause) {
  return flatten_error("sync.file_transfer_rejected", cause);
}
Error file_completion_failed(const Error& cause) {
  return flatten_error("sync.file_completion_failed", cause);
}
Error image_transfer_rejected(const Error& cause) {
  return flatten_error("sync.image_transfer_rejected", cause);
}
Error image_completion_failed(const Error& cause) {
  return flatten_error("sync.image_completion_failed", cause);
}
Error apply_image_failed(const Error& cause) {
  return flatten_error("sync.apply_image_failed", cause);
}

}  // namespace quillet::sync
