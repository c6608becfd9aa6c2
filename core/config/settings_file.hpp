#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace quillet::config {

/// The most bytes a settings file (devices.json, desktop.json) may hold. Far above any real
/// content (a peer takes under 2 kB), it keeps a wrong file from filling the memory.
inline constexpr size_t kSettingsFileLimit = 4'000'000;

/// Reads a whole settings file without ever blocking: nothing when it does not exist; a FIFO,
/// device, socket, directory or a file over `limit` bytes fails at once. The error names no
/// file: the caller adds its own context with the path.
Result<std::optional<std::string>> read_settings_file(const std::filesystem::path& path,
                                                      size_t limit = kSettingsFileLimit);

/// A failed step of a file operation and the path that step worked on.
struct FileFailure {
  std::filesystem::path path;
  Error error;
};

/// Replaces `path` by `bytes` in one step: creates the missing directories above it, writes and
/// flushes `temporary` (created with `mode`, which must be a regular file when it exists) and
/// renames it over `path`. A failure names the directory, the temporary or `path`; a failure
/// after the temporary was opened leaves it in place.
std::expected<void, FileFailure> replace_settings_file(const std::filesystem::path& path,
                                                       const std::filesystem::path& temporary,
                                                       std::string_view bytes, mode_t mode);

}  // namespace quillet::config
