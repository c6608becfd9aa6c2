#pragma once

#include <memory>

#include "clipboard/facility.hpp"

namespace quillet::clipboard {

/// Opens the desktop session's clipboard: Wayland's data-control when WAYLAND_DISPLAY names a
/// compositor that offers it, else X11 when DISPLAY is set (which covers Xwayland, also when
/// the Wayland clipboard fails for another reason); fails when neither can be opened.
Result<std::unique_ptr<Clipboard>> open_system_clipboard();

}  // namespace quillet::clipboard
