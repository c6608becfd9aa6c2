/*
 * update_thread_main runs the check on the calling thread and posts its result to the loop;
 * spawn_update_thread runs it on a detached thread with the real check.
 */
#include "app/update_thread.hpp"

#include "lib/invariant.hpp"
#include "updates/check.hpp"

namespace quillet::app {

void update_thread_main(shell::EventLoopProxy proxy, const UpdateCheck& check) {
  run_thread_body([&] { proxy.post(UserEvent::UpdateResult{check()}); });
}

void spawn_update_thread(shell::EventLoopProxy proxy) {
  spawn_thread([proxy = std::move(proxy)]() mutable {
    update_thread_main(std::move(proxy), [] { return updates::check_for_updates(); });
  }).detach();
}

}  // namespace quillet::app
