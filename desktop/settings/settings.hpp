#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace quillet::settings {

/// The desktop program's own settings, kept in desktop.json.
struct Settings {
  /// The interface locale the user chose; nothing lets the environment decide.
  std::optional<std::string> language;

  bool operator==(const Settings&) const = default;
};

/// The settings directory (shared with devices.json), or `settings.directory-unavailable`.
Result<std::filesystem::path> config_directory();

/// Reads desktop.json's bytes; the error is the JSON reader's own text.
Result<Settings> decode_settings(std::string_view bytes);

/// The exact text of desktop.json for `settings`; the error is the JSON writer's text.
Result<std::string> encode_settings(const Settings& settings);

/// Reads desktop.json from `directory`; a missing file gives no language. Anything but a
/// regular file of bounded size fails at once; every failure names the file.
Result<Settings> load_settings_from(const std::filesystem::path& directory);

/// Reads desktop.json from the settings directory; a missing file gives no language.
Result<Settings> load_settings();

/// Writes `settings` atomically to desktop.json in `directory` (desktop.tmp, fsync, rename);
/// a failure names the file of the step that failed.
Status save_settings_to(const std::filesystem::path& directory, const Settings& settings);

/// Writes `settings` atomically to desktop.json in the settings directory.
Status save_settings(const Settings& settings);

/// `cause` with the `settings.save-path-failed` context naming `path` on top.
Error save_failed(Error cause, const std::filesystem::path& path);

}  // namespace quillet::settings
