/*
 * Feeds copied root paths, then walked entries, into one SipHash-1-3 hasher to produce the
 * file-list fingerprint. Each field is written in a fixed layout, with integers as little-endian
 * 64-bit words, so the same roots and entries fed in the same order give the same value.
 */
#include "files/fingerprint.hpp"

#include <bit>

namespace quillet::files {

Status FileListFingerprint::add_root(const std::filesystem::path& path) {
  auto resolved = real_path(path);
  if (!resolved) return fail(std::move(resolved.error()));
  std::string_view rest = resolved->native();
  uint64_t count = 0;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") {
      hasher_.write(part);
      // Empty and "." components are skipped. The rotating sum folds each kept component's length
      // and position into the trailer written after the loop.
      count = std::rotr(count + part.size(), 2);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  hasher_.write_u64_le(count);
  return {};
}

void FileListFingerprint::add_entry(std::string_view path, wire::EntryKind kind, uint64_t size,
                                    std::optional<uint32_t> mode, u128 modified_ns) {
  // The length prefix keeps adjacent paths from running together. The 1/0 tag below keeps a
  // missing mode apart from mode 0.
  hasher_.write_u64_le(path.size());
  hasher_.write(path);
  hasher_.write_u64_le(static_cast<uint64_t>(kind));
  hasher_.write_u64_le(size);
  if (mode) {
    hasher_.write_u64_le(1);
    for (int shift = 0; shift < 32; shift += 8) {
      hasher_.write_u8(static_cast<uint8_t>(*mode >> shift));
    }
  } else {
    hasher_.write_u64_le(0);
  }
  hasher_.write_u64_le(static_cast<uint64_t>(modified_ns));
  hasher_.write_u64_le(static_cast<uint64_t>(modified_ns >> 64));
}

}  // namespace quillet::files
