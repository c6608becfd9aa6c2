/*
 * Compares clipboard values cheaply: a text is reduced to a 64-bit SipHash-1-3 fingerprint, and
 * path lists are compared entry by entry, two paths matching when their bytes are equal or when
 * they split into the same components.
 */
#include "clipboard/change.hpp"

#include "lib/siphash.hpp"

namespace quillet::clipboard {
namespace {

// A path's components: the root separator counts as one, repeated and trailing separators and
// every "." but a leading one are dropped.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.push_back("/");
  size_t pos = 0;
  bool first = true;
  // Each pass takes the text up to the next slash; empty parts from "//" or a trailing "/" are
  // skipped, and "." is kept only as the first component of a relative path: "/a//b/" gives "/",
  // "a", "b", while "./a" gives ".", "a".
  while (pos <= path.size()) {
    const size_t slash = path.find('/', pos);
    const std::string_view part =
        path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (!part.empty() && !(part == "." && !(first && parts.empty()))) parts.push_back(part);
    if (!part.empty()) first = false;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return parts;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Byte equality is tried first; only paths whose bytes differ are split into components.
  return a.native() == b.native() || components(a.native()) == components(b.native());
}

}  // namespace

uint64_t text_fingerprint(std::string_view text) {
  SipHasher13 hasher;
  hasher.write_u8(0x00);
  hasher.write(text);
  hasher.write_u8(0xff);
  return hasher.finish();
}

bool same_path_list(const std::vector<std::filesystem::path>& a,
                    const std::vector<std::filesystem::path>& b) {
  // Entries are compared pairwise up to the shorter list's length; the header requires callers to
  // pass lists of equal length.
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (!same_path(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace quillet::clipboard
