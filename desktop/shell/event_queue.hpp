#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "shell/event.hpp"

namespace quillet::shell {

/// The loop's inbox: any thread pushes, the main thread drains. Once closed it refuses events.
class EventQueue {
 public:
  /// `wake` runs under the queue's lock after each accepted push.
  explicit EventQueue(std::function<void()> wake = {}) : wake_(std::move(wake)) {}

  /// Queues `event`; false (and the event dropped) once the queue is closed.
  bool push(LoopEvent event);
  /// Everything queued now, oldest first.
  std::deque<LoopEvent> take_all();
  /// Refuses every later push, drops what is queued and forgets the wake call.
  void close();
  /// Whether `close` has run.
  [[nodiscard]] bool closed() const;
  /// Runs `arm` with whether events are waiting, under the lock that `push` takes, so that a
  /// push cannot slip between the look and the arming.
  void rearm(const std::function<void(bool pending)>& arm);

 private:
  mutable std::mutex mutex_;
  std::deque<LoopEvent> events_;
  std::function<void()> wake_;
  bool closed_ = false;
};

/// A handle through which any thread posts a `UserEvent` to the loop.
class EventLoopProxy {
 public:
  explicit EventLoopProxy(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
  /// Queues `event`; false once the loop has ended.
  bool post(app::UserEvent event) const { return queue_->push(std::move(event)); }

 private:
  std::shared_ptr<EventQueue> queue_;
};

}  // namespace quillet::shell
