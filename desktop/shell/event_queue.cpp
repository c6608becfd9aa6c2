/*
 * A mutex-guarded inbox that any thread fills with push and the loop empties with take_all. close
 * sets a flag that makes later pushes return false. Every member takes the same lock, so rearm
 * sees an emptiness that no push can change mid-call.
 */
#include "shell/event_queue.hpp"

namespace quillet::shell {

bool EventQueue::push(LoopEvent event) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  events_.push_back(std::move(event));
  if (wake_) wake_();
  return true;
}

std::deque<LoopEvent> EventQueue::take_all() {
  std::lock_guard lock(mutex_);
  return std::exchange(events_, {});
}

void EventQueue::close() {
  std::deque<LoopEvent> dropped;  // destroyed outside the lock
  std::function<void()> wake;
  // dropped and wake are declared before the lock_guard, so they are destroyed after it unlocks;
  // the old events and wake call die outside the critical section.
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(events_);
  wake.swap(wake_);
}

bool EventQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void EventQueue::rearm(const std::function<void(bool pending)>& arm) {
  std::lock_guard lock(mutex_);
  arm(!events_.empty());
}

}  // namespace quillet::shell
