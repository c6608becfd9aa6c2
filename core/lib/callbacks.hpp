#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace quillet {

/// Functions that other threads register and one kind of event calls. They are called outside
/// the lock, so that they may take locks of their own and register or replace functions.
class Callbacks {
 public:
  /// Adds `function`.
  void add(std::function<void()> function);
  /// Makes `function` the only one (none when it is empty).
  void set(std::function<void()> function);
  /// Calls every function, in the order they were added.
  void call() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::function<void()>> functions_;
};

}  // namespace quillet
