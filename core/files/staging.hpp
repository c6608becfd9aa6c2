#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"
#include "lib/fd.hpp"
#include "lib/sha256.hpp"
#include "lib/wire.hpp"

namespace quillet::files {

/// One file of a received manifest on its way into place. Its paths are kept as plain text:
/// path objects cost far more memory, and a manifest may list 100,000 files.
struct PendingFile {
  std::string final_path;  ///< transfer_dir/contents/relative path
  std::string temp_path;   ///< parts_dir/<manifest position>.part
  uint64_t size = 0;       ///< declared size
  uint64_t received = 0;   ///< bytes written so far
  Sha256Hasher digest;     ///< of the bytes written
  UniqueFd handle;         ///< the open temporary file, between first chunk and end
  bool complete = false;
};

/// A transfer being received into its own directory of the cache. Dropping one that is not
/// published removes its directory (`abort_receive`).
class StagedTransfer {
 public:
  std::filesystem::path transfer_dir;
  std::filesystem::path parts_dir;
  std::vector<wire::TransferEntry> entries;  ///< the manifest, as received
  std::vector<PendingFile> files;            ///< one per file entry; the wire's file_index
  std::vector<std::filesystem::path> roots;  ///< contents/name of every single-component entry
  UniqueFd lock;                             ///< the directory's ".lock", flocked
  bool published = false;

  StagedTransfer() = default;
  StagedTransfer(StagedTransfer&& other) noexcept;
  StagedTransfer& operator=(StagedTransfer&& other) noexcept;
  ~StagedTransfer();
};

/// A verified transfer whose files are ready for the clipboard. Dropping it releases the lock
/// and keeps the directory.
struct PublishedTransfer {
  std::vector<std::filesystem::path> roots;  ///< the paths to put on the clipboard
  std::filesystem::path transfer_dir;
  uint64_t fingerprint = 0;  ///< file-list fingerprint of the published roots
  UniqueFd lock;             ///< the directory's ".lock", still flocked
};

/// Checks a received manifest's limits, makes room in the cache (sparing `keep`), checks that the
/// cache's file system has room for it and creates a private transfer directory with every
/// directory of the manifest. `label` names the owner.
Result<StagedTransfer> begin_receive(const std::string& id, const std::string& label,
                                     std::vector<wire::TransferEntry> entries,
                                     std::span<const std::filesystem::path> keep);

/// Sets up a freshly made transfer directory: ".lock" (held), ".parts", ".size", the manifest.
Result<StagedTransfer> create_transfer_directory(const std::filesystem::path& transfer_dir,
                                                 std::vector<wire::TransferEntry> entries,
                                                 uint64_t size_sum);

/// Checks the manifest's paths (valid, no duplicates, no file as a parent) and creates its
/// directories below transfer_dir/contents.
Result<StagedTransfer> apply_manifest(const std::filesystem::path& transfer_dir,
                                      const std::filesystem::path& parts_dir,
                                      std::vector<wire::TransferEntry> entries, UniqueFd lock);

/// Writes one received chunk of file `file_index` at `offset`, which must follow the last one.
Status write_chunk(StagedTransfer& staged, uint32_t file_index, uint64_t offset,
                   std::span<const uint8_t> bytes);

/// Checks file `file_index`'s size and SHA-256 and hard-links it into place.
Status finish_file(StagedTransfer& staged, uint32_t file_index, const wire::Sha256& sha256);

/// Checks that every file is complete, computes the fingerprint, restores the permission bits
/// (never the set-user-id, set-group-id or sticky bit) and marks the directory complete. On failure the directory is removed.
Result<PublishedTransfer> verify_and_publish(StagedTransfer staged);

/// Removes an unpublished transfer's directory under the cache root lock; reports nothing.
void abort_receive(StagedTransfer& staged);

/// Releases a published transfer and removes its directory (the clipboard could not take it).
void finish_published_receive(PublishedTransfer published);

/// "N files, M folders (size)" for a received manifest, for the log.
std::string incoming_summary(const StagedTransfer& staged);

/// `text` with every character other than an ASCII letter, digit or hyphen replaced by "_".
std::string sanitize_label(std::string_view text);

/// A fresh transfer directory name: cleaned label, SipHash of `text`, 16 random bytes.
Result<std::string> transfer_directory_name(std::string_view text);

}  // namespace quillet::files
