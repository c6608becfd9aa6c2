#pragma once

// Taking a new pairing code from a harness. A harness prints a status line whenever its status
// changes, and a shown code changes it every second as its countdown runs, so lines written
// before the harness read `pair` may still be waiting in the pipe with the code shown before.

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "harness_process.hpp"
#include "lib/error.hpp"

namespace quillet::harness::testing {

/// The pairing code a status line shows; nothing for another line or a status without a code.
inline std::optional<std::string> shown_code(const nlohmann::ordered_json& line) {
  if (!line.is_object() || !line.contains("attempt_phase")) return std::nullopt;
  const auto& code = line["pairing_code"];
  return code.is_string() ? std::optional(code.get<std::string>()) : std::nullopt;
}

/// Writes `pair` with `write` and returns the code the harness shows for it. `next` gives the
/// harness's next output line within the wait it is given (nothing when none came; a zero wait
/// takes a line already in the pipe) and `shown` is the code of the last status line read before
/// (nothing when it showed none). The lines already waiting are read first; a code equal to the
/// last one shown before `pair` is passed over. Fails on an error or fatal line after `pair`, or
/// when no new code came within `limit`.
inline Result<std::string> request_pairing_code(
    const std::function<void(std::string_view)>& write,
    const std::function<std::optional<nlohmann::ordered_json>(std::chrono::milliseconds)>& next,
    std::optional<std::string> shown, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  while (const auto waiting = next(std::chrono::milliseconds(0))) {
    if (waiting->contains("attempt_phase")) shown = shown_code(*waiting);
  }
  write("pair");
  const auto deadline = Clock::now() + limit;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    const auto line = next(left);
    if (!line) break;
    for (const char* key : {"error", "fatal"}) {
      if (line->contains(key)) {
        return fail(Error::message("pair failed: " + (*line)[key].dump()));
      }
    }
    const auto code = shown_code(*line);
    if (code && code != shown) return *code;
  }
  return fail(Error::message("the harness showed no new pairing code"));
}

/// The same for a harness process, which knows the last status line it gave.
inline Result<std::string> request_pairing_code(HarnessProcess& process,
                                                std::chrono::milliseconds limit) {
  const auto last = process.last_status();
  return request_pairing_code([&](std::string_view line) { process.send(line); },
                              [&](std::chrono::milliseconds wait) { return process.next(wait); },
                              last ? shown_code(*last) : std::nullopt, limit);
}

}  // namespace quillet::harness::testing
