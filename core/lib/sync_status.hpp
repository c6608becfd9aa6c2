#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/error.hpp"
#include "lib/message.hpp"

namespace quillet {

/// The engine's shared status, read by the status snapshot: discovery trouble (`notice`), the
/// engine's current problem (`message`) and whether files are being sent. Guarded by `mutex`.
/// The texts are kept with their keys, so that the snapshot shows them in the current language.
struct SyncStatus {
  std::mutex mutex;
  std::optional<Message> notice;
  std::optional<Error> message;
  bool sending_files = false;
};

/// The status, shared by the runtime, discovery and the engine.
using SharedSyncStatus = std::shared_ptr<SyncStatus>;

}  // namespace quillet
