#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "lib/error.hpp"

namespace quillet::files {

/// A complete transfer leaves the cache this long after its completion (7 days).
inline constexpr std::chrono::seconds max_complete_age{604'800};
/// The cache holds at most this many bytes, the transfer about to start included (64 GiB).
inline constexpr uint64_t cache_size_cap = 68'719'476'736ULL;
/// The size that a transfer directory with an unusable ".size" counts as.
inline constexpr uint64_t unknown_directory_size = cache_size_cap + 1;

/// The number in a ".size" text: decimal digits with an optional leading "+", at most 20
/// bytes, within 64 bits; nothing otherwise.
std::optional<uint64_t> parse_size_text(std::string_view text);

/// The size that the transfer directory `directory` declares in its ".size".
uint64_t read_directory_size(const std::filesystem::path& directory);

/// Removes leftover and aged transfer directories, then the oldest complete ones until the
/// cache with `incoming` bytes more fits its cap. Never touches a locked directory or one
/// related to a `keep` path. The caller holds the cache root lock.
Status collect_garbage(const std::filesystem::path& root,
                       std::span<const std::filesystem::path> keep, uint64_t incoming,
                       std::chrono::system_clock::time_point now);

/// The periodic cleanup of this user's cache, sparing `keep`; reports nothing.
void clean_cache(std::span<const std::filesystem::path> keep);

}  // namespace quillet::files
