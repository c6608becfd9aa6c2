/*
 * Passes when DISPLAY or WAYLAND_DISPLAY holds a non-empty value and otherwise fails with the
 * localized graphical-session message.
 */
#include "app/session.hpp"

#include "catalogue/catalogue.hpp"

namespace quillet::app {

Status require_graphical_session(const std::optional<std::string>& display,
                                 const std::optional<std::string>& wayland_display) {
  if (display && !display->empty()) return {};
  if (wayland_display && !wayland_display->empty()) return {};
  return fail(Error::message(catalogue::tr("startup.graphical-session-required")));
}

}  // namespace quillet::app
