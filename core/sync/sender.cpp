/*
 * Runs one delivery per connection on its own thread: send_payload queues the snapshot by its
 * kind, then wait_for_delivery turns the peer's answer, a cancel, a closed channel or silence into
 * a Status. SenderScope::start wraps that body so the shared SendOutcome gets its result or its
 * stopped flag, then done, then the finished callback, which also runs when an exception unwinds
 * the body. Each thread stays in the ThreadGroup until it is joined.
 */
#include "sync/sender.hpp"

#include <exception>

#include "files/stream.hpp"
#include "i18n/context.hpp"
#include "image/send.hpp"
#include "lib/invariant.hpp"
#include "lib/log.hpp"

namespace quillet::sync {
namespace {

using namespace std::chrono_literals;

// Only Rejected becomes an error; Applied and Superseded both give an empty Status, which counts
// as success.
Status answer(wire::DeliveryStatus status) {
  if (status == wire::DeliveryStatus::Rejected) return fail(tr_error("sync.delivery_rejected"));
  return {};
}

}  // namespace

ThreadGroup::Id SenderScope::start(transport::Transport transport,
                                   transport::ConnectionId connection, std::string id,
                                   VersionStamp version, clipboard::ClipboardSnapshot snapshot,
                                   transport::SharedFlag cancel,
                                   channel::Receiver<wire::DeliveryStatus> statuses,
                                   std::shared_ptr<SendOutcome> outcome,
                                   std::function<void()> finished) {
  return threads_.spawn([transport = std::move(transport), connection, id = std::move(id), version,
                         snapshot = std::move(snapshot), cancel = std::move(cancel),
                         statuses = std::move(statuses), outcome = std::move(outcome),
                         finished = std::move(finished)]() mutable {
    // `done` is set last, also when a broken invariant unwinds this body to the group's
    // handler, which prints it; then the engine is told, so it collects the outcome at once.
    struct MarkDone {
      SendOutcome& outcome;
      const std::function<void()>& finished;
      ~MarkDone() {
        // Release order here means a reader that loads done with acquire order and sees true also
        // sees result and stopped.
        outcome.done.store(true, std::memory_order_release);
        if (finished) finished();
      }
    } mark{*outcome, finished};
    try {
      outcome->result =
          run_sending_thread(transport, connection, id, version, snapshot, cancel, statuses);
    } catch (const BrokenInvariant&) {
      // Marking stopped before the rethrow, with MarkDone's destructor running during unwinding,
      // lets the engine collect a finished, stopped send.
      outcome->stopped = true;
      throw;
    } catch (const std::exception& failure) {
      // Such as running out of memory for one large value: this send fails, the engine goes on.
      outcome->stopped = true;
      // Other exceptions are logged and swallowed: result stays empty, stopped is true, and the
      // thread ends normally.
      log::line(failure.what());
    }
  });
}

Status send_payload(const transport::Transport& transport, transport::ConnectionId connection,
                    const std::string& id, const VersionStamp& version,
                    const clipboard::ClipboardSnapshot& snapshot,
                    const transport::SharedFlag& cancel) {
  struct Send {
    const transport::Transport& transport;
    transport::ConnectionId connection;
    const std::string& id;
    const VersionStamp& version;
    const transport::SharedFlag& cancel;

    Status operator()(const clipboard::SharedText& text) const {
      return transport::send_with_backpressure(transport, connection,
                                               wire::Clipboard{id, version, *text}, cancel);
    }
    Status operator()(const image::EncodedImage& image) const {
      return image::send_image(transport, connection, id, version, image, cancel);
    }
    Status operator()(const files::SharedOutgoingFiles& files) const {
      return files::stream_files(transport, connection, id, version, files, cancel);
    }
  };
  return std::visit(Send{transport, connection, id, version, cancel}, snapshot);
}

Status wait_for_delivery(Status sent, channel::Receiver<wire::DeliveryStatus>& statuses,
                         const transport::SharedFlag& cancel, const std::function<Instant()>& now) {
  // The deadline is fixed from the first call to now, so a clock that jumps one second per call
  // passes it after ten more calls.
  const Instant deadline = now() + kDeliveryDeadline;
  // An answer already waiting wins over everything, a failed send included.
  if (auto status = statuses.try_recv()) return answer(*status);
  // A failed send with no answer and no cancel returns its own error at once; a cancelled job
  // falls through and ends quietly.
  if (!cancel->load() && !sent) return sent;
  while (true) {
    // A cancel still takes an answer that has arrived, and otherwise ends with an empty Status, so
    // cancelling reports no failure.
    if (cancel->load()) {
      if (auto status = statuses.try_recv()) return answer(*status);
      return {};
    }
    if (now() >= deadline) {
      return fail(tr_error("sync.delivery_timeout"));
    }
    // Polling in 20 ms slices means a cancel or the deadline is noticed within about that long.
    auto status = statuses.recv_timeout(20ms);
    if (status) return answer(*status);
    // Disconnected means the sending side of statuses is gone; a plain timeout just loops again.
    if (status.error() == channel::RecvTimeoutError::Disconnected) {
      return fail(tr_error("transport.connection_closed"));
    }
  }
}

Status run_sending_thread(const transport::Transport& transport, transport::ConnectionId connection,
                          const std::string& id, const VersionStamp& version,
                          const clipboard::ClipboardSnapshot& snapshot,
                          const transport::SharedFlag& cancel,
                          channel::Receiver<wire::DeliveryStatus>& statuses) {
  // The send's failure is passed in, not returned directly, because an answer found by the wait
  // overrides it.
  Status sent = send_payload(transport, connection, id, version, snapshot, cancel);
  return wait_for_delivery(std::move(sent), statuses, cancel);
}

}  // namespace quillet::sync
