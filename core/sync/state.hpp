#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "clipboard/snapshot.hpp"
#include "files/staging.hpp"
#include "image/receive.hpp"
#include "lib/error.hpp"
#include "lib/records.hpp"
#include "sync/recent_ids.hpp"
#include "transport/registry.hpp"

namespace quillet::sync {

/// The monotonic clock of deadlines, back-offs and idle receives.
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

/// A connection waiting before the next attempt: `delay` (1 to 30 s) and when it ends.
struct BackoffEntry {
  std::chrono::seconds delay{1};
  Instant retry_at;
};

/// A receive is named by its transfer id and the connection it arrives on.
using ReceiveKey = std::pair<std::string, transport::ConnectionId>;

/// A file transfer being received into the staging cache.
struct FileReceive {
  files::StagedTransfer staging;  ///< dropping it unpublished removes its directory
  Instant last_activity;
  VersionStamp version;
  uint64_t total_size = 0;
};

/// An image being received.
struct ImageReceive {
  image::ImageAssembly assembly;
  Instant last_activity;
  VersionStamp version;
  uint64_t size = 0;
};

/// The engine's state, owned by the engine thread; the dispatcher works on it too.
struct SyncState {
  std::optional<uint64_t> last_fingerprint;
  std::optional<VersionStamp> held_version;
  VersionStamp current_version;
  DeviceId device_id;
  std::string id_prefix;
  uint64_t message_counter = 0;
  RecentIds recent_ids;
  std::optional<Error> capture_error;
  std::optional<Error> incoming_error;
  std::optional<Error> send_error;
  std::set<transport::ConnectionId> up_to_date;
  std::map<transport::ConnectionId, BackoffEntry> backoff;
  std::map<ReceiveKey, FileReceive> file_receives;
  std::map<ReceiveKey, ImageReceive> image_receives;
  /// What the engine's captures reuse; the dispatcher puts applied images into it.
  clipboard::CaptureCache capture;
};

}  // namespace quillet::sync
