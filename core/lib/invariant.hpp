#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "lib/log.hpp"

namespace quillet {

/// A broken internal invariant (a poisoned lock, a thread that cannot start, a malformed
/// built-in table). Not an error value: it ends the thread that meets it.
class BrokenInvariant : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Runs a thread's body; a `BrokenInvariant` escaping it is printed as one line on standard
/// error and ends the thread quietly.
template <class F, class... Args>
void run_thread_body(F&& body, Args&&... args) {
  try {
    std::forward<F>(body)(std::forward<Args>(args)...);
  } catch (const BrokenInvariant& broken) {
    log::line(broken.what());
  }
}

}  // namespace quillet
