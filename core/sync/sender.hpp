#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/snapshot.hpp"
#include "lib/channel.hpp"
#include "lib/thread_group.hpp"
#include "sync/state.hpp"

namespace quillet::sync {

/// What a sending thread leaves behind: its delivery outcome, or that it stopped on its own
/// failure. `done` is set last.
struct SendOutcome {
  std::atomic<bool> done{false};
  std::optional<Status> result;
  bool stopped = false;
};

/// One send job of the current cycle loop, at most one per connection.
struct PendingSend {
  channel::Sender<wire::DeliveryStatus> status_sender;
  std::string id;
  transport::SharedFlag cancel;
  std::shared_ptr<SendOutcome> outcome;
  ThreadGroup::Id thread = 0;  ///< the sending thread, joined when the outcome is collected
  VersionStamp version;
  bool files = false;
};

/// Owns every sending thread the engine starts: each is joined once its outcome is collected,
/// and the rest when the engine ends.
class SenderScope {
 public:
  /// Starts a sending thread that delivers `snapshot` to `connection`, reports to `outcome` and
  /// then calls `finished`; an exception in it (a `BrokenInvariant` included) is printed as one
  /// line and leaves `outcome` stopped.
  ThreadGroup::Id start(transport::Transport transport, transport::ConnectionId connection,
                        std::string id, VersionStamp version, clipboard::ClipboardSnapshot snapshot,
                        transport::SharedFlag cancel,
                        channel::Receiver<wire::DeliveryStatus> statuses,
                        std::shared_ptr<SendOutcome> outcome, std::function<void()> finished);
  /// Waits for the sending thread `thread` and releases it.
  void join(ThreadGroup::Id thread) { threads_.join(thread); }
  /// Waits for every thread started and not yet joined.
  void join_all() { threads_.join_all(); }
  /// Threads started and not yet joined.
  [[nodiscard]] size_t size() const { return threads_.size(); }

 private:
  ThreadGroup threads_;
};

/// Queues the snapshot's messages to `connection`: a text as one `Clipboard` message, an image
/// or a file list through their senders.
Status send_payload(const transport::Transport& transport, transport::ConnectionId connection,
                    const std::string& id, const VersionStamp& version,
                    const clipboard::ClipboardSnapshot& snapshot,
                    const transport::SharedFlag& cancel);

/// Waits up to 10 s for the peer's answer to a send: `Applied`/`Superseded` is success,
/// `Rejected` or silence an error; a cancelled job ends quietly.
Status wait_for_delivery(Status sent, channel::Receiver<wire::DeliveryStatus>& statuses,
                         const transport::SharedFlag& cancel,
                         const std::function<Instant()>& now = Clock::now);

/// The body of a sending thread: send, then wait for the answer.
Status run_sending_thread(const transport::Transport& transport, transport::ConnectionId connection,
                          const std::string& id, const VersionStamp& version,
                          const clipboard::ClipboardSnapshot& snapshot,
                          const transport::SharedFlag& cancel,
                          channel::Receiver<wire::DeliveryStatus>& statuses);

/// How long a sent value waits for its answer.
inline constexpr std::chrono::seconds kDeliveryDeadline{10};

}  // namespace quillet::sync
