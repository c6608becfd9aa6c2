#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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

/// The bytes that the cache's file system can still take, asked again after each removal.
using FreeSpace = std::function<Result<uint64_t>()>;

/// How many of the removal candidates (complete transfers in no use; `sizes` oldest first) go
/// before a transfer of `incoming` bytes: the fewest that bring the cache (`total` bytes, the
/// transfer included) within its cap and, when `available` free bytes are known, give the file
/// system room for the transfer, each removal freeing its size. Candidates go for the cap even
/// when it cannot be met, but for room only when removing all of them would make it.
size_t removals_needed(std::span<const uint64_t> sizes, unsigned __int128 total, uint64_t incoming,
                       std::optional<uint64_t> available);

/// Removes leftover and aged transfer directories, then the oldest complete ones until the
/// cache with `incoming` bytes more fits its cap and, when `free_space` is given, its file system
/// has room for them. Never touches a locked directory or one related to a `keep` path. The
/// caller holds the cache root lock.
Status collect_garbage(const std::filesystem::path& root,
                       std::span<const std::filesystem::path> keep, uint64_t incoming,
                       std::chrono::system_clock::time_point now, const FreeSpace& free_space = {});

/// The periodic cleanup of this user's cache, sparing `keep`; reports nothing.
void clean_cache(std::span<const std::filesystem::path> keep);

}  // namespace quillet::files
