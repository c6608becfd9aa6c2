#pragma once

#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>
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

/// Starts a thread running `body`; a thread that cannot be started is a broken invariant.
template <class F>
std::thread spawn_thread(F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& error) {
    throw BrokenInvariant(std::string("failed to spawn thread: ") + error.what());
  }
}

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
