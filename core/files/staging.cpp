/*
 * Receives a transfer into a private, locked directory of the per-user cache and then publishes
 * it. begin_receive checks the manifest's limits and, under the cache root lock, collects old
 * transfers, checks free space and makes the directory. create_transfer_directory then holds
 * ".lock" and records ".size", and apply_manifest checks paths and creates directories.
 * write_chunk appends to numbered ".part" files, finish_file checks each file and hard-links it
 * into "contents", and verify_and_publish fingerprints, restores modes and writes ".complete". An
 * unpublished StagedTransfer removes its directory when dropped or overwritten.
 */
#include "files/staging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "crypto/random.hpp"
#include "files/cache.hpp"
#include "files/cleanup.hpp"
#include "files/fingerprint.hpp"
#include "files/outgoing.hpp"
#include "files/paths.hpp"
#include "i18n/context.hpp"
#include "lib/io.hpp"
#include "lib/siphash.hpp"
#include "lib/text.hpp"

namespace quillet::files {
namespace {

UniqueFd create_exclusive(const std::filesystem::path& path) {
  // With O_EXCL the open fails when anything already exists at the path, a symlink included. Mode
  // 0600 limits the file to its owner, and a failed open leaves the UniqueFd empty for callers to
  // test.
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
}

Status lock_exclusive(int fd) {
  int locked;
  // LOCK_EX blocks until any other holder lets go. The call is retried whenever a signal
  // interrupts it.
  do {
    locked = ::flock(fd, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    return fail(Error::last_os().context(i18n::tr_message("files.cache_lock_failed")));
  }
  return {};
}

// Removes a transfer directory under the root lock, going on without the lock when it cannot be
// taken; the directory's own lock is closed first so that the removal happens unlocked.
void remove_transfer_directory(const std::filesystem::path& transfer_dir, UniqueFd& lock) {
  // root_lock lives until the function returns, so the tree removal below runs while it is held.
  auto root_lock = lock_cache_root(transfer_dir.parent_path());
  lock.reset();
  (void)remove_tree(transfer_dir);
}

}  // namespace

// The moved-from object is marked published, so its destructor leaves alone the directory that now
// belongs to this one.
StagedTransfer::StagedTransfer(StagedTransfer&& other) noexcept
    : transfer_dir(std::move(other.transfer_dir)),
      parts_dir(std::move(other.parts_dir)),
      entries(std::move(other.entries)),
      files(std::move(other.files)),
      roots(std::move(other.roots)),
      lock(std::move(other.lock)),
      published(std::exchange(other.published, true)) {}

StagedTransfer& StagedTransfer::operator=(StagedTransfer&& other) noexcept {
  if (this != &other) {
    // The directory this object held is removed first, if unpublished, because its fields are
    // about to be overwritten.
    abort_receive(*this);
    transfer_dir = std::move(other.transfer_dir);
    parts_dir = std::move(other.parts_dir);
    entries = std::move(other.entries);
    files = std::move(other.files);
    roots = std::move(other.roots);
    lock = std::move(other.lock);
    published = std::exchange(other.published, true);
  }
  return *this;
}

StagedTransfer::~StagedTransfer() {
  // Dropping a transfer that never reached verify_and_publish's end removes its directory.
  abort_receive(*this);
}

void abort_receive(StagedTransfer& staged) {
  // Published and moved-from transfers, and those never given a directory, are left alone, so a
  // second call does nothing.
  if (staged.published || staged.transfer_dir.empty()) return;
  // Open temporary files are closed before their tree is removed.
  for (PendingFile& file : staged.files) file.handle.reset();
  remove_transfer_directory(staged.transfer_dir, staged.lock);
  staged.published = true;  // nothing left to remove
}

void finish_published_receive(PublishedTransfer published) {
  // The directory's lock is closed inside remove_transfer_directory, after the root lock has been
  // taken.
  remove_transfer_directory(published.transfer_dir, published.lock);
}

std::string sanitize_label(std::string_view text) {
  std::string out;
  // Works on the lossy UTF-8 form. Only a character's lead byte is judged and its continuation
  // bytes are skipped, so each character yields one output character. For example, "Zoë-1" gives
  // "Zo_-1".
  for (unsigned char c : text::lossy_utf8(text)) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: same character
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

Result<std::string> transfer_directory_name(std::string_view text) {
  std::string label = sanitize_label(text);
  // The label is all ASCII after cleaning, so cutting it to 64 bytes cuts it to 64 characters.
  label.resize(std::min<size_t>(label.size(), 64));
  SipHasher13 hasher;
  // The hash covers the full, uncut text. "a b" and "a_b" share the label "a_b" but get different
  // hash parts.
  hasher.write(text);
  hasher.write_u8(0xFF);
  char hash[17];
  // %016llx prints 16 zero-padded lowercase hex digits, and the 17th byte of hash holds the
  // terminating NUL.
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(hasher.finish()));
  auto random = crypto::random_bytes();
  if (!random) return fail(std::move(random.error()));
  // The name has the form "<label>-<16 hex digits>-<hex of the random bytes>". The random part
  // tells apart repeated receives of the same label and id.
  return label + "-" + hash + "-" + text::lower_hex(*random);
}

Result<StagedTransfer> begin_receive(const std::string& id, const std::string& label,
                                     std::vector<wire::TransferEntry> entries,
                                     std::span<const std::filesystem::path> keep) {
  if (entries.empty()) return fail(tr_error("files.empty_manifest"));
  if (entries.size() > max_entries) return fail(tr_error("files.manifest_item_limit"));
  uint64_t total = 0;
  for (const wire::TransferEntry& entry : entries) {
    // Overflow is checked before each addition. For example, with total at 10, a size of
    // UINT64_MAX - 5 exceeds UINT64_MAX - 10 and is refused instead of wrapping.
    if (entry.size > UINT64_MAX - total) return fail(tr_error("files.manifest_size_overflow"));
    total += entry.size;
  }
  if (total > max_transfer_bytes) return fail(tr_error("files.transfer_size_limit"));

  const std::filesystem::path root = cache_root();
  // An existing root is accepted here and then checked by ensure_private_directory.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(os_path_error("files.private_cache_required", root));
  }
  if (Status private_root = ensure_private_directory(root); !private_root) {
    return fail(std::move(private_root.error()));
  }
  // The root lock is a local, so garbage collection, the space check and the creation of the new
  // directory all happen while it is held.
  auto root_lock = lock_cache_root(root);
  if (!root_lock) return fail(std::move(root_lock.error()));

  // Completed transfers off the clipboard make room on a small disk too, not only under the cap.
  const FreeSpace free_space = [&root] { return free_bytes(root); };
  if (Status collected =
          collect_garbage(root, keep, total, std::chrono::system_clock::now(), free_space);
      !collected) {
    return fail(std::move(collected.error()));
  }
  // Refused before anything is written, so that a sender's retries cannot fill the disk again.
  if (Status room = check_free_space(root, total); !room) return fail(std::move(room.error()));
  // mkdir here has no EEXIST exception, so an existing directory of the same name is refused
  // instead of reused.
  auto name = transfer_directory_name(label + "-" + id);
  if (!name) return fail(std::move(name.error()));
  const std::filesystem::path transfer_dir = root / *name;
  if (::mkdir(transfer_dir.c_str(), 0700) != 0) {
    return fail(os_path_error("files.private_cache_required", transfer_dir));
  }
  auto staged = create_transfer_directory(transfer_dir, std::move(entries), total);
  // A failed setup is removed here, because no StagedTransfer exists yet to remove it. On success
  // the returned transfer owns the directory.
  if (!staged) (void)remove_tree(transfer_dir);
  return staged;
}

Result<StagedTransfer> create_transfer_directory(const std::filesystem::path& transfer_dir,
                                                 std::vector<wire::TransferEntry> entries,
                                                 uint64_t size_sum) {
  // The lock file is made with O_EXCL in the directory just created and then flocked. Its
  // descriptor passes to the StagedTransfer, which holds the lock for the transfer's life.
  UniqueFd lock = create_exclusive(transfer_dir / ".lock");
  if (!lock) return fail_os();
  if (Status locked = lock_exclusive(lock.get()); !locked) return fail(std::move(locked.error()));

  const std::filesystem::path parts_dir = transfer_dir / ".parts";
  if (::mkdir(parts_dir.c_str(), 0700) != 0) {
    return fail(os_path_error("files.create_transfer_directory_failed", transfer_dir));
  }
  UniqueFd size_file = create_exclusive(transfer_dir / ".size");
  if (!size_file) return fail_os();
  // ".size" holds the declared total as decimal text, for example "2500000".
  if (Status written = io::write_all(size_file.get(), std::to_string(size_sum)); !written) {
    return fail(std::move(written.error()));
  }
  size_file.reset();
  return apply_manifest(transfer_dir, parts_dir, std::move(entries), std::move(lock));
}

Result<StagedTransfer> apply_manifest(const std::filesystem::path& transfer_dir,
                                      const std::filesystem::path& parts_dir,
                                      std::vector<wire::TransferEntry> entries, UniqueFd lock) {
  // The cleaned transfer path of each entry, which is also its relative path below "contents".
  std::vector<std::string> transfer_paths;
  // Maps each cleaned path's duplicate key to its entry kind, for the duplicate check and the
  // parent check below.
  std::unordered_map<std::string, wire::EntryKind> kinds;
  transfer_paths.reserve(entries.size());
  for (const wire::TransferEntry& entry : entries) {
    auto transfer_path = cleaned_transfer_path(entry.path);
    if (!transfer_path) return fail(std::move(transfer_path.error()));
    // Keys come from cleaned paths, so names that only clean alike also collide. For example,
    // "a:b" and "a_b" both become "a_b".
    if (!kinds.emplace(manifest_path_key(*transfer_path), entry.kind).second) {
      return fail(
          tr_error("files.duplicate_manifest_path", {{"path", text::lossy_utf8(entry.path)}}));
    }
    transfer_paths.push_back(*std::move(transfer_path));
  }

  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& transfer_path = transfer_paths[i];
    // Checks every prefix that ends before a "/": "x/y/z" checks "x" and "x/y". A prefix listed as
    // a file refuses the manifest, while unlisted prefixes are created below as directories.
    for (size_t slash = transfer_path.find('/'); slash != std::string::npos;
         slash = transfer_path.find('/', slash + 1)) {
      const auto ancestor = kinds.find(manifest_path_key(transfer_path.substr(0, slash)));
      if (ancestor != kinds.end() && ancestor->second == wire::EntryKind::File) {
        return fail(tr_error("files.file_used_as_directory",
                             {{"path", text::lossy_utf8(entries[i].path)}}));
      }
    }
  }

  // Paths are built as text and made into path objects once: they are costly to extend.
  StagedTransfer staged;
  // contents is not made separately, because create_directories creates it along with each parent.
  const std::string contents = (transfer_dir / "contents").native() + "/";
  const std::string parts = parts_dir.native() + "/";
  std::unordered_set<std::string> created;  // parents made already: most files share one
  for (size_t i = 0; i < entries.size(); ++i) {
    const wire::TransferEntry& entry = entries[i];
    const std::string target = contents + transfer_paths[i];
    // Entries without "/" are top-level and become the roots, in manifest order.
    if (transfer_paths[i].find('/') == std::string::npos) staged.roots.emplace_back(target);
    std::error_code error;
    if (entry.kind == wire::EntryKind::Directory) {
      // A directory entry must declare size 0, and it is created together with any missing
      // parents.
      if (entry.size != 0) {
        return fail(
            tr_error("files.nonzero_directory_size", {{"path", text::lossy_utf8(entry.path)}}));
      }
      std::filesystem::create_directories(target, error);
      if (error) return fail(os_path_error("files.create_directory_failed", target, error.value()));
      continue;
    }
    // contents ends in "/", so a top-level file's parent is ".../contents" itself.
    const std::string parent = target.substr(0, target.rfind('/'));
    if (!created.contains(parent)) {
      std::filesystem::create_directories(parent, error);
      if (error) return fail(os_path_error("files.create_parent_failed", parent, error.value()));
      created.insert(parent);
    }
    PendingFile file;
    file.final_path = target;
    // A file's wire file_index is its position in staged.files, which counts only file entries.
    // Its ".part" name uses its position in the whole manifest, so "3.part" may belong to
    // file_index 1 when two directories come first.
    file.temp_path = parts + std::to_string(i) + ".part";
    file.size = entry.size;
    staged.files.push_back(std::move(file));
  }
  // At least one top-level entry is required, since the roots are what gets published.
  if (staged.roots.empty()) return fail(tr_error("files.manifest_roots_missing"));

  // The fields are filled only after every check. On an earlier return, staged has an empty
  // transfer_dir, its destructor does nothing, and the lock parameter closes.
  staged.transfer_dir = transfer_dir;
  staged.parts_dir = parts_dir;
  staged.entries = std::move(entries);
  staged.lock = std::move(lock);
  return staged;
}

Status write_chunk(StagedTransfer& staged, uint32_t file_index, uint64_t offset,
                   std::span<const uint8_t> bytes) {
  // A chunk must carry from 1 byte up to 1 MiB.
  if (bytes.empty() || bytes.size() > max_chunk_bytes) {
    return fail(tr_error("files.invalid_chunk_size"));
  }
  if (file_index >= staged.files.size()) return fail(tr_error("files.invalid_chunk_index"));
  PendingFile& file = staged.files[file_index];
  if (file.complete) return fail(tr_error("files.chunk_after_completion"));
  // Chunks must follow each other without gaps or repeats: after 1,048,576 bytes, the next one
  // must start at offset 1,048,576.
  if (offset != file.received) {
    return fail(tr_error("files.nonsequential_offset", {{"expected", std::to_string(file.received)},
                                                        {"received", std::to_string(offset)}}));
  }
  // received never exceeds size because of this check, so the subtraction cannot underflow.
  if (bytes.size() > file.size - file.received) {
    return fail(tr_error("files.declared_size_exceeded"));
  }
  if (!file.handle) {
    // The ".part" file is created at a file's first chunk, so an empty file has none at this
    // point.
    file.handle = create_exclusive(file.temp_path);
    if (!file.handle) return fail(os_path_error("files.create_temporary_failed", file.temp_path));
  }
  if (Status written = io::write_all(file.handle.get(), bytes); !written) {
    return fail(std::move(written.error()).context(i18n::tr_message("files.write_chunk_failed")));
  }
  // The digest covers exactly the bytes written, in order.
  file.digest.update(bytes);
  file.received += bytes.size();
  return {};
}

Status finish_file(StagedTransfer& staged, uint32_t file_index, const wire::Sha256& sha256) {
  if (file_index >= staged.files.size()) return fail(tr_error("files.invalid_completion_index"));
  PendingFile& file = staged.files[file_index];
  if (file.complete) return fail(tr_error("files.already_complete"));
  if (file.received != file.size) {
    return fail(tr_error("files.size_mismatch", {{"expected", std::to_string(file.size)},
                                                 {"received", std::to_string(file.received)}}));
  }
  if (file.digest.finish() != sha256) return fail(tr_error("files.checksum_mismatch"));

  UniqueFd handle = std::move(file.handle);
  // An empty file got no chunk and so has no handle yet. Its empty ".part" is created here so that
  // the link below has a file to link.
  if (!handle) {
    handle = create_exclusive(file.temp_path);
    if (!handle) return fail(os_path_error("files.create_empty_failed", file.temp_path));
  }
  // Every chunk was written straight through, so closing is the whole flush.
  if (::close(handle.release()) != 0) {
    // release() hands the descriptor to close, so UniqueFd does not close it a second time and a
    // close error gets reported.
    return fail(Error::last_os().context(i18n::tr_message("files.flush_failed")));
  }
  // link fails when the final path already exists, so a file already in place is not replaced. The
  // ".part" name is removed afterwards.
  if (::link(file.temp_path.c_str(), file.final_path.c_str()) != 0) {
    return fail(os_path_error("files.commit_failed", file.final_path));
  }
  if (::unlink(file.temp_path.c_str()) != 0) {
    return fail(os_path_error("files.remove_temporary_failed", file.temp_path));
  }
  // Set last, so that a failure above leaves the file incomplete and verify_and_publish refuses
  // it.
  file.complete = true;
  return {};
}

Result<PublishedTransfer> verify_and_publish(StagedTransfer staged) {
  for (const PendingFile& file : staged.files) {
    if (!file.complete) return fail(tr_error("files.verification_incomplete"));
  }
  const std::filesystem::path contents = staged.transfer_dir / "contents";

  FileListFingerprint fingerprint;
  // The roots go into the fingerprint first. Each entry then goes in with its path as received and
  // its modification time as it stands on disk now.
  for (const std::filesystem::path& root : staged.roots) {
    if (Status added = fingerprint.add_root(root); !added) return fail(std::move(added.error()));
  }
  std::vector<std::filesystem::path> targets;
  targets.reserve(staged.entries.size());
  for (const wire::TransferEntry& entry : staged.entries) {
    // Each entry's target below contents is found again from the received path.
    auto relative = validate_component(entry.path);
    if (!relative) return fail(std::move(relative.error()));
    const std::filesystem::path target = contents / *relative;
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0) {
      return fail(os_path_error("files.read_received_metadata_failed", target));
    }
    fingerprint.add_entry(entry.path, entry.kind, entry.size, entry.mode,
                          modified_nanos(info.st_mtim.tv_sec, info.st_mtim.tv_nsec));
    targets.push_back(target);
  }

  // Modes are set from the last entry back. A directory listed before its children, such as one
  // given 0600, loses search permission only after the chmods that must pass through it.
  for (size_t i = staged.entries.size(); i-- > 0;) {
    // An entry without a mode keeps its creation mode; for files, that is the 0600 of their
    // ".part", as umask allows.
    const auto& mode = staged.entries[i].mode;
    // Only the permission bits: a peer must not plant set-user-id, set-group-id or sticky files.
    if (mode && ::chmod(targets[i].c_str(), static_cast<mode_t>(*mode & 0777)) != 0) {
      return fail(os_path_error("files.restore_permissions_failed", targets[i]));
    }
  }
  struct stat parts {};
  // ".parts" is removed only if it still exists, and ".complete" is written after it.
  if (::stat(staged.parts_dir.c_str(), &parts) == 0) {
    if (Status removed = remove_tree(staged.parts_dir); !removed) {
      return fail(std::move(removed.error())
                      .context(i18n::tr_message("files.remove_chunks_failed",
                                                {{"path", text::display_path(staged.parts_dir)}})));
    }
  }
  // ".complete" is made with O_EXCL, and its descriptor closes at once.
  if (!create_exclusive(staged.transfer_dir / ".complete")) return fail_os();

  // Any earlier return leaves published false, so the by-value staged removes the directory as it
  // is destroyed. The lock passes to the PublishedTransfer still held.
  staged.published = true;
  return PublishedTransfer{std::move(staged.roots), staged.transfer_dir, fingerprint.finish(),
                           std::move(staged.lock)};
}

std::string incoming_summary(const StagedTransfer& staged) {
  uint64_t file_count = 0;
  uint64_t folder_count = 0;
  uint64_t bytes = 0;
  for (const wire::TransferEntry& entry : staged.entries) {
    (entry.kind == wire::EntryKind::File ? file_count : folder_count) += 1;
    // The sum saturates instead of wrapping: UINT64_MAX - 1 plus 5 gives UINT64_MAX.
    bytes = entry.size > UINT64_MAX - bytes ? UINT64_MAX : bytes + entry.size;
  }
  return summary_text(file_count, folder_count, bytes);
}

}  // namespace quillet::files
