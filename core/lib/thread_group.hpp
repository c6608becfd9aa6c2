#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace quillet {

/// Threads that each run to their end on their own. The owner joins each one as soon as it is
/// known to have ended, because an ended thread that is never joined keeps its stack mapped.
/// Used from its owner's thread only.
class ThreadGroup {
 public:
  /// Names one thread of the group.
  using Id = uint64_t;

  ThreadGroup() = default;
  /// A group that calls `on_end` on each thread once its body has returned and `reap` would
  /// take it, so that the owner can sleep until then.
  explicit ThreadGroup(std::function<void()> on_end) : on_end_(std::move(on_end)) {}
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  /// Waits for every thread still in the group.
  ~ThreadGroup() { join_all(); }

  /// Starts `body` on a new thread; a `BrokenInvariant` escaping it is printed as one line and
  /// ends that thread. A thread that cannot start throws `BrokenInvariant`.
  Id spawn(std::move_only_function<void()> body);
  /// Joins every thread whose body has returned, without waiting for the others; their ids.
  std::vector<Id> reap();
  /// Waits for thread `id` and drops it; an id no longer in the group is ignored.
  void join(Id id);
  /// Waits for every thread and empties the group.
  void join_all();
  /// Threads in the group, ended ones not yet joined included.
  [[nodiscard]] size_t size() const { return threads_.size(); }

 private:
  struct Entry {
    Id id;
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::vector<Entry> threads_;
  Id next_id_ = 0;
  std::function<void()> on_end_;
};

}  // namespace quillet
