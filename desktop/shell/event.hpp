#pragma once

#include <chrono>
#include <variant>

#include "state/state.hpp"

namespace quillet::shell {

/// The monotonic clock of loop deadlines.
using Clock = std::chrono::steady_clock;

/// The loop's first event.
struct Init {
  friend bool operator==(const Init&, const Init&) = default;
};
/// The loop woke because the deadline it was given has come.
struct ResumeTimeReached {
  friend bool operator==(const ResumeTimeReached&, const ResumeTimeReached&) = default;
};

/// Everything the loop hands to its handler.
using LoopEvent = std::variant<Init, ResumeTimeReached, app::UserEvent>;

/// Sleep until the next event.
struct Wait {
  friend bool operator==(const Wait&, const Wait&) = default;
};
/// Sleep until the next event or `deadline`.
struct WaitUntil {
  Clock::time_point deadline;
  friend bool operator==(const WaitUntil&, const WaitUntil&) = default;
};
/// Leave the loop with `code`.
struct ExitWithCode {
  int code = 0;
  friend bool operator==(const ExitWithCode&, const ExitWithCode&) = default;
};

/// What the handler tells the loop after an event.
using ControlFlow = std::variant<Wait, WaitUntil, ExitWithCode>;

}  // namespace quillet::shell
