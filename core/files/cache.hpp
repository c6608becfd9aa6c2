#pragma once

#include <cstdint>
#include <filesystem>

#include "lib/error.hpp"
#include "lib/fd.hpp"

namespace quillet::files {

/// The open, exclusively flocked ".lock" file of the cache root; closing it releases the lock.
struct CacheRootLock {
  UniqueFd file;
};

/// Succeeds when `path` is a real directory (not a link) of the effective user with no group or
/// other permission bits.
Status ensure_private_directory(const std::filesystem::path& path);

/// Takes the cache root's ".lock" exclusively, waiting as long as it takes; serialises the
/// creation, removal and collection of transfer directories between processes.
Result<CacheRootLock> lock_cache_root(const std::filesystem::path& root);

/// Removes `path` and everything below it without following links; when refused for lack of
/// permission, gives the owner back access to the directories and tries once more.
Status remove_tree(const std::filesystem::path& path);

/// Adds the owner's read, write and search bits to `path` and every directory below it.
Status restore_owner_permissions(const std::filesystem::path& path);

/// Room kept free beyond a transfer's declared size, for directories and partly used blocks.
inline constexpr uint64_t free_space_margin = 1'048'576;

/// Whether `available` bytes hold `needed` bytes plus the margin.
bool has_room(uint64_t needed, uint64_t available);

/// Succeeds when `available` bytes hold `needed` bytes plus the margin; otherwise the translated
/// refusal naming both sizes and `path`.
Status require_free_space(uint64_t needed, uint64_t available, const std::filesystem::path& path);

/// The bytes that an unprivileged user may still write on the file system holding `path`.
Result<uint64_t> free_bytes(const std::filesystem::path& path);

/// `require_free_space` against `free_bytes` of `path`.
Status check_free_space(const std::filesystem::path& path, uint64_t needed);

}  // namespace quillet::files
