/*
 * Guards and measures the per-user file cache: whether a directory is private to the effective
 * user, an exclusive flock on the cache root's ".lock", removal of directory trees, and free space
 * against a needed size plus a fixed margin. remove_tree falls back on restore_owner_permissions,
 * which recurses through list_names, only when removal is refused for lack of permission.
 * check_free_space feeds free_bytes into require_free_space, which decides through has_room.
 */
#include "files/cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "i18n/context.hpp"
#include "lib/size_text.hpp"

namespace quillet::files {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Entry names of `directory` except "." and ".."; the unique_ptr closes the stream on every
// return.
Result<std::vector<std::string>> list_names(const std::filesystem::path& directory) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
  if (!dir) return fail_os();
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on error, so errno is cleared first and only a
    // nonzero errno counts as failure.
    errno = 0;
    const dirent* item = ::readdir(dir.get());
    if (!item) {
      if (errno != 0) return fail_os();
      return names;
    }
    const std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

}  // namespace

Status ensure_private_directory(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return fail_os();
  // lstat keeps a symlink to a directory from passing S_ISDIR. A mode of 0700 passes; 0750 or 0711
  // fails the 077 test.
  if (S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0) return {};
  return fail(path_error("files.private_cache_required", path));
}

Result<CacheRootLock> lock_cache_root(const std::filesystem::path& root) {
  if (Status private_root = ensure_private_directory(root); !private_root) {
    return fail(std::move(private_root.error()));
  }
  const std::filesystem::path lock_path = root / ".lock";
  // The root is checked first, so the lock file is never made in a directory others can reach;
  // O_CLOEXEC keeps executed programs from inheriting the descriptor and with it the lock.
  UniqueFd file(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!file) return fail_os();
  int locked;
  do {
    locked = ::flock(file.get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    return fail(Error::last_os().context(i18n::tr_message("files.cache_lock_failed")));
  }
  return CacheRootLock{std::move(file)};
}

Status remove_tree(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (!error) return {};
  // Only refusals for permission get the restore-and-retry; any other error is returned as it is.
  if (error != std::errc::permission_denied && error != std::errc::operation_not_permitted) {
    return fail(Error::os(error.value()));
  }
  if (Status restored = restore_owner_permissions(path); !restored) return restored;
  std::filesystem::remove_all(path, error);
  if (error) return fail(Error::os(error.value()));
  return {};
}

Status restore_owner_permissions(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return fail_os();
  if (!S_ISDIR(info.st_mode)) return {};
  // The owner's bits are added before listing, since reading the directory needs them; other bits
  // are kept. Non-directories, symlinks included, are left alone.
  if (::chmod(path.c_str(), (info.st_mode & 07777) | 0700) != 0) return fail_os();
  auto names = list_names(path);
  if (!names) return fail(std::move(names.error()));
  for (const std::string& name : *names) {
    if (Status restored = restore_owner_permissions(path / name); !restored) return restored;
  }
  return {};
}

bool has_room(uint64_t needed, uint64_t available) {
  // The margin is compared first so the subtraction cannot wrap; e.g. with available = margin +
  // 10, needed 10 fits and 11 does not.
  return available >= free_space_margin && available - free_space_margin >= needed;
}

Status require_free_space(uint64_t needed, uint64_t available, const std::filesystem::path& path) {
  if (has_room(needed, available)) return {};
  return fail(tr_error("files.insufficient_space", {{"size", text::format_size(needed)},
                                                    {"available", text::format_size(available)},
                                                    {"path", text::display_path(path)}}));
}

Result<uint64_t> free_bytes(const std::filesystem::path& path) {
  struct statvfs info {};
  int status;
  do {
    status = ::statvfs(path.c_str(), &info);
  } while (status != 0 && errno == EINTR);
  if (status != 0) return fail_os();
  // Block count times fragment size in 128 bits cannot overflow; a result past 64 bits is clamped
  // to UINT64_MAX.
  const unsigned __int128 available = static_cast<unsigned __int128>(info.f_bavail) * info.f_frsize;
  return available > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(available);
}

Status check_free_space(const std::filesystem::path& path, uint64_t needed) {
  auto available = free_bytes(path);
  if (!available) return fail(std::move(available.error()));
  return require_free_space(needed, *available, path);
}

}  // namespace quillet::files
