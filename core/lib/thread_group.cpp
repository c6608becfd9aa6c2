/*
 * Keeps one entry per thread: an id, a shared done flag and the std::thread. The thread sets the
 * flag after its body returns, which lets reap join exactly those threads without blocking on the
 * others, while join and join_all block.
 */
#include "lib/thread_group.hpp"

#include <algorithm>

#include "lib/invariant.hpp"

namespace quillet {

ThreadGroup::Id ThreadGroup::spawn(std::move_only_function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The done flag is shared so that both the thread and its entry can reach it. on_end is copied
  // into the thread and runs after done is set, so a reap that the callback triggers finds this
  // thread.
  std::thread thread = spawn_thread([done, body = std::move(body), on_end = on_end_]() mutable {
    run_thread_body(body);
    // The release store pairs with the acquire load in reap.
    done->store(true, std::memory_order_release);
    if (on_end) on_end();
  });
  // Ids start at 1 and only increase, so a joined id is never handed out again.
  const Id id = ++next_id_;
  threads_.push_back(Entry{id, std::move(done), std::move(thread)});
  return id;
}

std::vector<ThreadGroup::Id> ThreadGroup::reap() {
  std::vector<Id> reaped;
  std::erase_if(threads_, [&](Entry& entry) {
    if (!entry.done->load(std::memory_order_acquire)) return false;
    entry.thread.join();  // its body has returned; only the thread's exit remains
    reaped.push_back(entry.id);
    return true;
  });
  return reaped;
}

void ThreadGroup::join(Id id) {
  const auto found = std::ranges::find(threads_, id, &Entry::id);
  if (found == threads_.end()) return;
  found->thread.join();
  threads_.erase(found);
}

void ThreadGroup::join_all() {
  for (Entry& entry : threads_) entry.thread.join();
  threads_.clear();
}

}  // namespace quillet
