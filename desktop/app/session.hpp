#pragma once

#include <optional>
#include <string>

#include "lib/error.hpp"

namespace quillet::app {

/// Success when DISPLAY or WAYLAND_DISPLAY is set and not empty;
/// `startup.graphical-session-required` otherwise.
Status require_graphical_session(const std::optional<std::string>& display,
                                 const std::optional<std::string>& wayland_display);

}  // namespace quillet::app
