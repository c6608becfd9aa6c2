#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace quillet::autostart {

/// HOME joined with ".config" when HOME is absolute, or `settings.autostart-path-unavailable`.
Result<std::filesystem::path> home_config_base();

/// Where the XDG autostart entry lives (never under QUILLET_CONFIG_DIR).
Result<std::filesystem::path> entry_path();

/// Whether the entry makes the desktop start the program at login.
Result<bool> is_enabled();

/// Writes or removes the entry; failures carry `settings.autostart-write-failed`.
Status set_enabled(bool enabled);

/// `set_enabled` without its context.
Status apply(bool enabled);

/// Writes `content` to `entry` through a pid-named temporary sibling and one rename.
Status write_atomically(const std::filesystem::path& entry, std::string_view content);

/// Removes `entry`; one that does not exist is success.
Status remove_entry(const std::filesystem::path& entry);

/// The program to start: APPIMAGE when set, else the running executable.
Result<std::string> executable_path();

/// The Exec line's quoted argument for `path`, escaped; unusable paths are refused.
Result<std::string> exec_argument(std::string_view path);

/// The six lines of the entry that starts `path`.
Result<std::string> entry_content(std::string_view path);

}  // namespace quillet::autostart
