/*
 * Garbage-collects the transfer cache under its root. collect_garbage scans each subdirectory,
 * removes unused incomplete ones and unused complete ones past max_complete_age, then evicts the
 * oldest remaining unused complete ones, one at a time, while removals_needed still asks for any.
 * A directory is in use when it and a `keep` path lie one under the other, or when another open
 * file description holds its ".lock". Declared sizes come from ".size" through parse_size_text;
 * clean_cache is the periodic entry and takes the root lock first.
 */
#include "files/cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "files/cache.hpp"
#include "files/paths.hpp"
#include "i18n/context.hpp"
#include "lib/fd.hpp"
#include "lib/io.hpp"
#include "lib/size_text.hpp"

namespace quillet::files {
namespace {

using i128 = __int128;
constexpr i128 nanos_per_second = 1'000'000'000;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// A removal candidate: complete, not in use.
struct Candidate {
  std::filesystem::path directory;
  timespec stamp;
  uint64_t size;
};

bool older(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// Whether another open file description holds the directory's ".lock".
Result<bool> is_locked(const std::filesystem::path& directory) {
  const std::filesystem::path lock_path = directory / ".lock";
  // Opened without O_CREAT: a directory without ".lock" counts as unlocked, and none is made.
  UniqueFd file(::open(lock_path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) return false;
    return fail_os();
  }
  // A successful trial lock is released when `file` closes on return; a lock held by this process
  // through another descriptor still reports true.
  if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return false;
  if (errno == EWOULDBLOCK) return true;
  return fail_os();
}

}  // namespace

std::optional<uint64_t> parse_size_text(std::string_view text) {
  // Length is checked before the "+" goes, so "+" with 19 digits passes and 21 digits never do.
  if (text.size() > 20) return std::nullopt;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Overflow guard, e.g. for "18446744073709551616": before the last digit value is
    // 1844674407370955161, above (UINT64_MAX - 6) / 10 = 1844674407370955160, so it fails; with a
    // last digit of 5 the bound is 1844674407370955161 and it passes.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

uint64_t read_directory_size(const std::filesystem::path& directory) {
  const std::filesystem::path size_path = directory / ".size";
  struct stat info {};
  // Only a regular file of at most 20 bytes is read; a missing, linked or longer ".size", or bad
  // text, gives unknown_directory_size, which alone exceeds the cap.
  if (::lstat(size_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > 20) {
    return unknown_directory_size;
  }
  auto text = io::read_file(size_path);
  if (!text) return unknown_directory_size;
  return parse_size_text(*text).value_or(unknown_directory_size);
}

size_t removals_needed(std::span<const uint64_t> sizes, unsigned __int128 total, uint64_t incoming,
                       std::optional<uint64_t> available) {
  size_t for_cap = 0;
  for (; total > cache_size_cap && for_cap < sizes.size(); ++for_cap) {
    // Removes candidates oldest first while over the cap; min keeps the subtraction from going
    // below zero.
    total -= std::min<unsigned __int128>(total, sizes[for_cap]);
  }
  if (!available) return for_cap;
  unsigned __int128 free = *available;
  const auto room = [&] {
    return has_room(incoming, free > UINT64_MAX ? UINT64_MAX : uint64_t(free));
  };
  size_t for_room = 0;
  // free stays 128-bit so summed sizes cannot wrap; e.g. sizes {10, 30, 5} MiB, incoming 50 MiB,
  // available 20 MiB: 51 MiB is needed, one removal gives 30, two give 60, so 2.
  for (; !room() && for_room < sizes.size(); ++for_room) free += sizes[for_room];
  // When even all candidates leave no room, the room count is dropped and only the cap's count
  // stands.
  return room() ? std::max(for_cap, for_room) : for_cap;
}

Status collect_garbage(const std::filesystem::path& root,
                       std::span<const std::filesystem::path> keep, uint64_t incoming,
                       std::chrono::system_clock::time_point now, const FreeSpace& free_space) {
  if (Status private_root = ensure_private_directory(root); !private_root) return private_root;

  std::vector<std::filesystem::path> kept;
  kept.reserve(keep.size());
  // Keep paths are resolved like the scanned directories; one that cannot be resolved is compared
  // as given.
  for (const std::filesystem::path& path : keep) kept.push_back(real_path(path).value_or(path));
  // total starts with the incoming size, so the cap covers the transfer about to start.
  unsigned __int128 total = incoming;
  std::vector<Candidate> candidates;
  const i128 now_ns = static_cast<i128>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());

  std::unique_ptr<DIR, DirCloser> listing(::opendir(root.c_str()));
  if (!listing) return fail_os();
  while (true) {
    errno = 0;
    const dirent* item = ::readdir(listing.get());
    if (!item) {
      if (errno != 0) return fail_os();
      break;
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    const std::filesystem::path directory = root / name;
    struct stat info {};
    // lstat, so a symlink in the root is skipped below as a non-directory and its target is never
    // touched.
    if (::lstat(directory.c_str(), &info) != 0) return fail_os();
    if (!S_ISDIR(info.st_mode)) continue;

    auto resolved = real_path(directory);
    if (!resolved) return fail(std::move(resolved.error()));
    const bool referenced = std::ranges::any_of(kept, [&](const std::filesystem::path& path) {
      return is_under(path, *resolved) || is_under(*resolved, path);
    });
    struct stat marker {};
    const bool complete =
        ::lstat((directory / ".complete").c_str(), &marker) == 0 && S_ISREG(marker.st_mode);
    // A complete transfer ages from its ".complete" mtime; an incomplete one uses the directory's
    // own mtime.
    const timespec stamp = complete ? marker.st_mtim : info.st_mtim;
    auto locked = is_locked(directory);
    if (!locked) return fail(std::move(locked.error()));
    const bool in_use = referenced || *locked;

    // An unused incomplete directory is a leftover; if its removal fails it is judged and counted
    // like any other.
    if (!complete && !in_use && remove_tree(directory)) continue;
    if (stamp.tv_nsec < 0 || stamp.tv_nsec >= nanos_per_second) {
      return fail(Error::message("invalid timestamp"));
    }
    const i128 stamp_ns = static_cast<i128>(stamp.tv_sec) * nanos_per_second + stamp.tv_nsec;
    const i128 max_age_ns = static_cast<i128>(max_complete_age.count()) * nanos_per_second;
    // A stamp in the future never ages; one exactly max_complete_age old does.
    const bool aged = stamp_ns <= now_ns && now_ns - stamp_ns >= max_age_ns;
    if (aged && !in_use && remove_tree(directory)) continue;

    const uint64_t size = read_directory_size(directory);
    total += size;
    // Every remaining directory counts toward total, in use or not, but only complete unused ones
    // may be evicted.
    if (complete && !in_use) candidates.push_back({directory, stamp, size});
  }

  // Oldest first; stable, so equal stamps keep listing order.
  std::ranges::stable_sort(candidates, older, &Candidate::stamp);
  std::vector<uint64_t> sizes;
  for (const Candidate& candidate : candidates) sizes.push_back(candidate.size);
  for (size_t next = 0; next < candidates.size(); ++next) {
    // Measured each time: what a removal frees on disk is not exactly its declared size. A
    // failed measurement leaves the refusal to the caller's own check.
    std::optional<uint64_t> available;
    if (free_space) {
      if (auto measured = free_space()) available = *measured;
    }
    if (removals_needed(std::span(sizes).subspan(next), total, incoming, available) == 0) break;
    // A failed removal leaves total as it was and moves on to the next candidate.
    if (remove_tree(candidates[next].directory)) total -= candidates[next].size;
  }
  // Only the cap decides the result; missing room is left for the caller to refuse.
  if (total <= cache_size_cap) return {};
  return fail(tr_error("files.cache_size_limit", {{"limit", text::format_size(cache_size_cap)}}));
}

void clean_cache(std::span<const std::filesystem::path> keep) {
  const std::filesystem::path root = cache_root();
  struct stat info {};
  // Without an existing root nothing is locked or created.
  if (::stat(root.c_str(), &info) != 0) return;
  const auto now = std::chrono::system_clock::now();
  auto lock = lock_cache_root(root);
  // A failed lock skips cleanup; the collection runs with no incoming size and no free-space
  // measurement, so only leftovers, age and the cap act, and its status is dropped.
  if (!lock) return;
  (void)collect_garbage(root, keep, 0, now);
}

}  // namespace quillet::files
