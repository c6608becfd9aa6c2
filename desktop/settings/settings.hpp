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

/// Reads desktop.json from `directory`; a missing file gives no language.
Result<Settings> load_settings_from(const std::filesystem::path& directory);

/// Reads desktop.json from the settings directory; a missing file gives no language.
Result<Settings> load_settings();

/// Writes `settings` atomically to desktop.json in `directory` (desktop.tmp, fsync, rename).
Status save_settings_to(const std::filesystem::path& directory, const Settings& settings);

/// Writes `settings` atomically to desktop.json in the settings directory.
Status save_settings(const Settings& settings);

/// `cause` (an operating-system error) with the `settings.save-failed` context on top.
Error save_failed(Error cause);

}  // namespace quillet::settings
