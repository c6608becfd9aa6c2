/*
 * Keeps a mutex-guarded list of functions; `call` copies the list under the lock and runs the
 * copies after releasing it.
 */
#include "lib/callbacks.hpp"

namespace quillet {

void Callbacks::add(std::function<void()> function) {
  std::lock_guard lock(mutex_);
  functions_.push_back(std::move(function));
}

void Callbacks::set(std::function<void()> function) {
  std::lock_guard lock(mutex_);
  functions_.clear();
  // An empty function clears the list and adds nothing.
  if (function) functions_.push_back(std::move(function));
}

void Callbacks::call() const {
  std::vector<std::function<void()>> functions;
  {
    std::lock_guard lock(mutex_);
    functions = functions_;
  }
  for (const auto& function : functions) function();
}

}  // namespace quillet
