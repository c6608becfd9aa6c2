#pragma once

#include <functional>

#include "shell/event_queue.hpp"
#include "updates/result.hpp"

namespace quillet::app {

/// Runs an update check and returns what it found.
using UpdateCheck = std::function<updates::UpdateCheckResult()>;

/// The update-check thread's body: checks, posts the result (dropped when the loop is gone).
void update_thread_main(shell::EventLoopProxy proxy, const UpdateCheck& check);

/// Starts the detached update-check thread against the built-in release channel.
void spawn_update_thread(shell::EventLoopProxy proxy);

}  // namespace quillet::app
