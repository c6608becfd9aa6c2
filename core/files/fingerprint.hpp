#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "files/paths.hpp"
#include "lib/error.hpp"
#include "lib/siphash.hpp"
#include "lib/wire.hpp"

namespace quillet::files {

/// The file-list fingerprint being computed: fed the root paths first, then every entry.
class FileListFingerprint {
 public:
  /// Feeds one root path by the components of its realpath; fails with the system error.
  Status add_root(const std::filesystem::path& path);
  /// Feeds one entry.
  void add_entry(std::string_view path, wire::EntryKind kind, uint64_t size,
                 std::optional<uint32_t> mode, u128 modified_ns);
  /// The 64-bit fingerprint of everything fed so far.
  [[nodiscard]] uint64_t finish() const { return hasher_.finish(); }

 private:
  SipHasher13 hasher_;
};

}  // namespace quillet::files
