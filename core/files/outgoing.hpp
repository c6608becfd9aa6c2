#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "files/paths.hpp"
#include "lib/error.hpp"
#include "lib/wire.hpp"

namespace quillet::files {

/// One walked item of a copied file list.
struct OutgoingEntry {
  std::string path;  ///< transfer path: cleaned components joined by "/"
  wire::EntryKind kind = wire::EntryKind::File;
  uint64_t size = 0;             ///< 0 for a directory
  std::optional<uint32_t> mode;  ///< permission bits (mask 0o7777)
  u128 modified_ns = 0;          ///< see `modified_nanos`
  std::optional<std::filesystem::path>
      source;  ///< where a file's data is read; none for a directory

  friend bool operator==(const OutgoingEntry&, const OutgoingEntry&) = default;
};

/// A copied file list, walked once and then shared read-only by the capture and the senders.
struct OutgoingFiles {
  std::vector<OutgoingEntry> entries;  ///< pre-order walk of every copied path
  uint64_t fingerprint = 0;            ///< changes whenever any entry or copied path does
  bool in_own_cache = false;           ///< a copied path lies in this computer's transfer cache
};

/// The shared form in which the capture hands a file list to sender threads.
using SharedOutgoingFiles = std::shared_ptr<const OutgoingFiles>;

/// The duplicate keys seen during one walk.
using SeenKeys = std::unordered_set<std::string>;

/// Walks the copied paths (clipboard order) into an `OutgoingFiles`; nothing partial on failure.
Result<SharedOutgoingFiles> build_outgoing_files(std::span<const std::filesystem::path> copied);

/// Walks one item at `full` (relative path `relative`) and everything below it into `entries`.
Status walk_copied_path(const std::filesystem::path& full, const std::filesystem::path& relative,
                        std::vector<OutgoingEntry>& entries, SeenKeys& seen);

/// The file-list fingerprint of copied (or published root) paths and their entries.
Result<uint64_t> file_list_fingerprint(std::span<const std::filesystem::path> roots,
                                       std::span<const OutgoingEntry> entries);

/// "N files, M folders (size)" for a copied list, for the log.
std::string outgoing_summary(const OutgoingFiles& files);

/// The summary text over entry kinds and sizes, shared by both directions.
std::string summary_text(uint64_t files, uint64_t folders, uint64_t bytes);

}  // namespace quillet::files
