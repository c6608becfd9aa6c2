#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"

namespace quillet::files {

/// An unsigned 128-bit integer (modification times in nanoseconds).
using u128 = unsigned __int128;

/// At most this many entries in one copied list or received manifest.
inline constexpr size_t max_entries = 100'000;
/// At most this many bytes in one transfer, all files together (32 GiB).
inline constexpr uint64_t max_transfer_bytes = 34'359'738'368ULL;
/// At most this many bytes in one chunk (1 MiB).
inline constexpr size_t max_chunk_bytes = 1'048'576;

/// One file name made safe on every common file system: reserved characters and control bytes
/// become "_", trailing spaces and full stops go, reserved device names get a "_".
std::string sanitize_component(std::string_view name);

/// The transfer path of a relative path: its components cleaned and joined with "/".
Result<std::string> manifest_path_text(const std::filesystem::path& relative);

/// The relative path that a received transfer path names, each part cleaned; refuses empty,
/// "." and ".." parts (separators are "/" and "\").
Result<std::filesystem::path> validate_component(std::string_view transfer_path);

/// The same check, giving the cleaned parts joined with "/" as text (equal to
/// `manifest_path_text` of `validate_component`'s result, without building path objects).
Result<std::string> cleaned_transfer_path(std::string_view transfer_path);

/// The key under which two transfer paths count as duplicates (separators unified, lower-cased).
std::string manifest_path_key(std::string_view transfer_path);

/// A modification time in nanoseconds since the epoch; 0 for a time before the epoch or
/// nanoseconds out of range.
u128 modified_nanos(int64_t seconds, int64_t nanoseconds);

/// The temporary directory: TMPDIR when set, else "/tmp".
std::filesystem::path temporary_directory();

/// This user's transfer cache root: the temporary directory joined with "quillet-sync-<euid>".
std::filesystem::path cache_root();

/// The names of a path's components, without empty and "." ones; an absolute path starts with
/// "/".
std::vector<std::string_view> path_components(const std::filesystem::path& path);

/// Whether `path` equals `base` or lies below it, compared by components.
bool is_under(const std::filesystem::path& path, const std::filesystem::path& base);

/// The canonical form of `path` (realpath), or the system error.
Result<std::filesystem::path> real_path(const std::filesystem::path& path);

}  // namespace quillet::files
