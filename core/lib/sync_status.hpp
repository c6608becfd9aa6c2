#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillet {

/// The engine's shared status, read by the status snapshot: discovery trouble (`notice`), the
/// engine's current problem (`message`) and whether files are being sent. Guarded by `mutex`.
struct SyncStatus {
  std::mutex mutex;
  std::optional<std::string> notice;
  std::optional<std::string> message;
  bool sending_files = false;
};

/// The status, shared by the runtime, discovery and the engine.
using SharedSyncStatus = std::shared_ptr<SyncStatus>;

}  // namespace quillet
