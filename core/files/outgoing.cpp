/*
 * Turns the copied paths into a flat list of entries. Each path is walked depth-first, and each
 * directory's children are taken in raw byte order. Duplicate transfer paths, symbolic links,
 * special files and lists past `max_entries` are refused. The result is then marked with whether
 * any path lies in a transfer cache and with the file-list fingerprint. `build_outgoing_files`
 * drives this. It shares one `SeenKeys` set across every copied path, so collisions between
 * separate copied items are caught too. The summary helpers only read the finished list.
 */
#include "files/outgoing.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "files/fingerprint.hpp"
#include "i18n/context.hpp"
#include "lib/size_text.hpp"

namespace quillet::files {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Every name in the directory but "." and "..", sorted by raw bytes.
Result<std::vector<std::string>> list_sorted(const std::filesystem::path& directory) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(directory.c_str()));
  if (!dir) return fail(os_path_error("files.read_directory_failed", directory));
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on error, so errno is cleared first to tell the two
    // apart.
    errno = 0;
    const dirent* item = ::readdir(dir.get());
    if (!item) {
      if (errno != 0) return fail(path_error("files.read_directory_contents_failed", directory));
      break;
    }
    const std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::ranges::sort(names);  // char_traits<char> compares as unsigned bytes
  return names;
}

}  // namespace

Status walk_copied_path(const std::filesystem::path& full, const std::filesystem::path& relative,
                        std::vector<OutgoingEntry>& entries, SeenKeys& seen) {
  // The check runs before each entry is added, so the list never grows past `max_entries`. A
  // directory that fills the last slot still fails when it reaches its first child.
  if (entries.size() >= max_entries) {
    return fail(tr_error("files.too_many_items", {{"limit", std::to_string(max_entries)}}));
  }
  struct stat info {};
  // lstat does not follow links, so a symlink is seen as itself and refused below, rather than
  // walked.
  if (::lstat(full.c_str(), &info) != 0) return fail(os_path_error("files.read_item_failed", full));
  if (S_ISLNK(info.st_mode)) return fail(path_error("files.symlink_unsupported", full));
  auto transfer_path = manifest_path_text(relative);
  if (!transfer_path) return fail(std::move(transfer_path.error()));
  // The key is case-folded, so "README" and "Readme" collide. The key is recorded before the type
  // check below, so the entry's name is claimed even if the walk then fails on that item.
  if (!seen.insert(manifest_path_key(*transfer_path)).second) {
    return fail(
        tr_error("files.duplicate_copied_path", {{"path", text::lossy_utf8(*transfer_path)}}));
  }
  if (auto valid = cleaned_transfer_path(*transfer_path); !valid)
    return fail(std::move(valid.error()));

  const bool directory = S_ISDIR(info.st_mode);
  if (!directory && !S_ISREG(info.st_mode)) {
    return fail(path_error("files.special_file_unsupported", full));
  }
  // Only the permission bits (07777) are kept, setuid, setgid and sticky included. A directory has
  // no size and no source.
  entries.push_back(OutgoingEntry{
      .path = std::move(*transfer_path),
      .kind = directory ? wire::EntryKind::Directory : wire::EntryKind::File,
      .size = directory ? 0 : static_cast<uint64_t>(info.st_size),
      .mode = static_cast<uint32_t>(info.st_mode & 07777),
      .modified_ns = modified_nanos(info.st_mtim.tv_sec, info.st_mtim.tv_nsec),
      .source = directory ? std::nullopt : std::optional<std::filesystem::path>(full),
  });
  if (!directory) return {};

  // Children are visited in sorted order right after their parent, which gives the pre-order that
  // the fingerprint and the receivers see.
  auto names = list_sorted(full);
  if (!names) return fail(std::move(names.error()));
  for (const std::string& name : *names) {
    if (auto walked = walk_copied_path(full / name, relative / name, entries, seen); !walked) {
      return walked;
    }
  }
  return {};
}

Result<SharedOutgoingFiles> build_outgoing_files(std::span<const std::filesystem::path> copied) {
  if (copied.empty()) return fail(tr_error("files.nothing_copied"));

  auto files = std::make_shared<OutgoingFiles>();
  const std::filesystem::path own_root = cache_root();
  const std::filesystem::path shared_root = temporary_directory() / "quillet-sync";
  // Compares after resolving both sides with realpath, so a path reached through a symlink into a
  // cache still counts. If either side fails to resolve, the answer is false.
  auto resolves_under = [](const std::filesystem::path& path, const std::filesystem::path& root) {
    auto resolved_path = real_path(path);
    if (!resolved_path) return false;
    auto resolved_root = real_path(root);
    return resolved_root && is_under(*resolved_path, *resolved_root);
  };
  files->in_own_cache = std::ranges::any_of(copied, [&](const std::filesystem::path& path) {
    return is_under(path, own_root) || resolves_under(path, own_root) ||
           is_under(path, shared_root) || resolves_under(path, shared_root);
  });

  SeenKeys seen;
  for (const std::filesystem::path& path : copied) {
    const auto components = path_components(path);
    // The last component becomes the entry's top-level name, so "/" and a path ending in ".." have
    // no usable name. "/a/./b/" yields "b".
    if (components.empty() || components.back() == "/" || components.back() == "..") {
      return fail(tr_error("files.name_unavailable"));
    }
    const std::filesystem::path name(components.back());
    // Any failure drops `files`, so the caller gets only the error and never a partly walked list.
    if (auto walked = walk_copied_path(path, name, files->entries, seen); !walked) {
      return fail(std::move(walked.error()));
    }
  }

  // The copied paths are hashed as given by the clipboard, so the same items reached through
  // another location give a different fingerprint.
  auto fingerprint = file_list_fingerprint(copied, files->entries);
  if (!fingerprint) return fail(std::move(fingerprint.error()));
  files->fingerprint = *fingerprint;
  return files;
}

Result<uint64_t> file_list_fingerprint(std::span<const std::filesystem::path> roots,
                                       std::span<const OutgoingEntry> entries) {
  FileListFingerprint fingerprint;
  for (const std::filesystem::path& root : roots) {
    if (auto added = fingerprint.add_root(root); !added) return fail(std::move(added.error()));
  }
  for (const OutgoingEntry& entry : entries) {
    fingerprint.add_entry(entry.path, entry.kind, entry.size, entry.mode, entry.modified_ns);
  }
  return fingerprint.finish();
}

std::string summary_text(uint64_t files, uint64_t folders, uint64_t bytes) {
  return i18n::tr("files.summary", {{"files", std::to_string(files)},
                                    {"folders", std::to_string(folders)},
                                    {"size", text::format_size(bytes)}});
}

std::string outgoing_summary(const OutgoingFiles& files) {
  uint64_t file_count = 0;
  uint64_t folder_count = 0;
  uint64_t bytes = 0;
  for (const OutgoingEntry& entry : files.entries) {
    (entry.kind == wire::EntryKind::File ? file_count : folder_count) += 1;
    // Saturating addition: with bytes at UINT64_MAX - 1 and a 5-byte entry, 5 > 1, so the total
    // stays at UINT64_MAX instead of wrapping.
    bytes = entry.size > UINT64_MAX - bytes ? UINT64_MAX : bytes + entry.size;
  }
  return summary_text(file_count, folder_count, bytes);
}

}  // namespace quillet::files
