#pragma once

#include <cstdint>
#include <string>

#include "state/state.hpp"

namespace quillet::tray {

/// Whole seconds as the minutes and seconds of a countdown, each at least two digits.
struct ClockText {
  std::string minutes;
  std::string seconds;
  friend bool operator==(const ClockText&, const ClockText&) = default;
};

/// `seconds_left` split into zero-padded minutes and seconds ("01", "05" for 65).
ClockText clock_text(uint64_t seconds_left);

/// The tray's first line: "Not paired", or how many trusted peers are online of how many.
std::string status_text(const app::AppState& state);

/// The window's countdown to the next code ("Refreshes in 01:05"); empty without a code.
std::string countdown_text(const app::AppState& state);

/// The tray's code line: the code with its countdown, or why there is no code yet.
std::string code_line_text(const app::AppState& state);

/// A device submenu's label: the peer's name, " · " and "Online" or "Offline".
std::string peer_label(const runtime::PeerStatus& peer);

}  // namespace quillet::tray
