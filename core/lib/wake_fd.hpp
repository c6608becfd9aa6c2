#pragma once

#include <chrono>
#include <memory>
#include <span>

#include "lib/error.hpp"
#include "lib/fd.hpp"

namespace quillet {

/// An eventfd that any thread rings to end a `wait_readable` on it; a ring stays until cleared,
/// so one that comes before the wait is not lost.
class WakeFd {
 public:
  /// A new, unrung one, or the operating system's error.
  static Result<std::shared_ptr<WakeFd>> create();

  /// Ends the current or next wait on `fd()`; never blocks.
  void ring() const;
  /// Forgets the rings so far.
  void clear() const;
  /// The descriptor to wait on.
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  explicit WakeFd(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

/// Waits at monotonic time `now` until one of `fds` is readable (entries below 0 are skipped)
/// or `until` has come; true when a descriptor is readable.
bool wait_readable(std::span<const int> fds, std::chrono::steady_clock::time_point until,
                   std::chrono::steady_clock::time_point now);

}  // namespace quillet
