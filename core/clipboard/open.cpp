/*
 * Picks the session's clipboard from the environment, where an empty variable counts as unset:
 * Wayland first when WAYLAND_DISPLAY is set, X11 when DISPLAY is set and Wayland is absent or
 * failed.
 */
#include "clipboard/open.hpp"

#include <cstdlib>
#include <optional>

#include "clipboard/wayland.hpp"
#include "clipboard/x11.hpp"

namespace quillet::clipboard {
namespace {

bool is_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

Result<std::unique_ptr<Clipboard>> open_system_clipboard() {
  const bool has_x11 = is_set("DISPLAY");
  std::optional<Error> wayland_failure;
  if (is_set("WAYLAND_DISPLAY")) {
    auto wayland = open_wayland_clipboard();
    // Without DISPLAY there is no fallback, so Wayland's result, success or error, is final.
    if (wayland || !has_x11) return wayland;
    wayland_failure = std::move(wayland.error());
  }
  if (!has_x11) {
    return fail(Error::message("no display: neither WAYLAND_DISPLAY nor DISPLAY is set"));
  }
  auto x11 = open_x11_clipboard();
  if (x11) return x11;
  // A compositor that is there but failed says more about this session than X11 does.
  if (wayland_failure && !is_wayland_unavailable(*wayland_failure)) {
    return fail(std::move(*wayland_failure));
  }
  return x11;
}

}  // namespace quillet::clipboard
