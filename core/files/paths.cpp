/*
 * Path helpers for transfers. They turn local names into portable transfer paths by replacing
 * reserved bytes, trimming trailing spaces and dots, and marking device names. They give a
 * case-folded key for duplicate checks, and they convert timestamps. They also locate the
 * temporary and per-user cache directories, and split or compare paths by component without
 * touching the disk, except for `real_path`. `manifest_path_text` builds a path from a local
 * relative path, and `cleaned_transfer_path` re-cleans it, also accepting "\" as a separator.
 */
#include "files/paths.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "i18n/context.hpp"
#include "lib/text.hpp"

namespace quillet::files {
namespace {

bool is_reserved_byte(unsigned char c) {
  // Control bytes below 0x20 and the characters listed are the ones replaced with "_".
  static constexpr std::string_view reserved = "\"*/:<>?\\|";
  return c < 0x20 || reserved.find(static_cast<char>(c)) != std::string_view::npos;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

// Matches CON, PRN, AUX and NUL, plus COM1 to COM9 and LPT1 to LPT9, in any ASCII case. COM0 does
// not match.
bool is_reserved_device_name(std::string_view stem) {
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL"}) {
    if (equals_ignoring_ascii_case(stem, name)) return true;
  }
  return stem.size() == 4 &&
         (equals_ignoring_ascii_case(stem.substr(0, 3), "COM") ||
          equals_ignoring_ascii_case(stem.substr(0, 3), "LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

std::string sanitize_component(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (is_reserved_byte(static_cast<unsigned char>(c))) c = '_';
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  if (out.empty()) return "_";
  // The stem runs to the first dot, or to the end when there is none (npos). So "aux.c" becomes
  // "aux_.c" and "com1" becomes "com1_".
  const size_t stem_end = std::min(out.find('.'), out.size());
  if (is_reserved_device_name(std::string_view(out).substr(0, stem_end))) {
    out.insert(stem_end, 1, '_');
  }
  return out;
}

Result<std::string> manifest_path_text(const std::filesystem::path& relative) {
  std::string_view rest = relative.native();
  std::string out;
  // A leading "/" becomes a component cleaned from "/" itself. A bare "/" is then the whole path.
  if (rest.starts_with('/')) {
    out = sanitize_component("/");
    rest.remove_prefix(1);
    if (rest.empty()) return out;
  }
  // Empty components (as in "a//b"), "." and ".." are all rejected rather than skipped.
  if (rest.empty()) return fail(tr_error("files.empty_copied_path"));
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") {
      return fail(tr_error("files.invalid_copied_component"));
    }
    if (!out.empty()) out += '/';
    out += sanitize_component(part);
    if (slash == std::string_view::npos) return out;
    rest.remove_prefix(slash + 1);
  }
}

Result<std::filesystem::path> validate_component(std::string_view transfer_path) {
  auto cleaned = cleaned_transfer_path(transfer_path);
  if (!cleaned) return fail(std::move(cleaned.error()));
  return std::filesystem::path(*std::move(cleaned));
}

Result<std::string> cleaned_transfer_path(std::string_view transfer_path) {
  std::string out;
  std::string_view rest = transfer_path;
  while (true) {
    // Splitting on both separators makes "a\b" come out as "a/b", so a path with either style
    // yields the same components.
    const size_t separator = rest.find_first_of("/\\");
    const std::string_view part = rest.substr(0, separator);
    if (part.empty() || part == "." || part == "..") {
      return fail(tr_error("files.invalid_transfer_component",
                           {{"path", text::lossy_utf8(transfer_path)}}));
    }
    if (!out.empty()) out += '/';
    out += sanitize_component(part);
    if (separator == std::string_view::npos) return out;
    rest.remove_prefix(separator + 1);
  }
}

std::string manifest_path_key(std::string_view transfer_path) {
  std::string key(transfer_path);
  std::ranges::replace(key, '\\', '/');
  // ASCII names, and bytes that are not valid UTF-8, get only A–Z folded. Other text goes through
  // ICU's root-locale lower-casing, which does not depend on the local language.
  const bool ascii = std::ranges::all_of(key, [](char c) { return (c & 0x80) == 0; });
  if (ascii || !text::is_valid_utf8(key)) {
    std::ranges::transform(key, key.begin(), ascii_lower);
    return key;
  }
  // Full Unicode lower-case mapping, the same on both sides of a transfer.
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(key);
  wide.toLower(icu::Locale::getRoot());
  std::string lowered;
  wide.toUTF8String(lowered);
  return lowered;
}

u128 modified_nanos(int64_t seconds, int64_t nanoseconds) {
  // Negative times and out-of-range nanoseconds give 0. Otherwise, for example, 1 s and 5 ns give
  // 1,000,000,005.
  if (seconds < 0 || nanoseconds < 0 || nanoseconds >= 1'000'000'000) return 0;
  return static_cast<u128>(seconds) * 1'000'000'000u + static_cast<u128>(nanoseconds);
}

std::filesystem::path temporary_directory() {
  const char* value = std::getenv("TMPDIR");
  return value ? std::filesystem::path(value) : std::filesystem::path("/tmp");
}

std::filesystem::path cache_root() {
  return temporary_directory() / ("quillet-sync-" + std::to_string(::geteuid()));
}

std::vector<std::string_view> path_components(const std::filesystem::path& path) {
  std::vector<std::string_view> out;
  std::string_view rest = path.native();
  // An absolute path gets a "/" element first, so "/a" and "a" never compare equal. Empty and "."
  // parts are dropped, but ".." is kept.
  if (rest.starts_with('/')) out.push_back("/");
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

bool is_under(const std::filesystem::path& path, const std::filesystem::path& base) {
  const auto inner = path_components(path);
  const auto outer = path_components(base);
  // A component-wise prefix test with no resolution. "/t/q-0" is not under "/t/q", and a path is
  // under itself.
  return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

Result<std::filesystem::path> real_path(const std::filesystem::path& path) {
  // realpath allocates the result when given nullptr, so the buffer is handed to free. Failure
  // returns the system error.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return fail_os();
  return std::filesystem::path(resolved.get());
}

}  // namespace quillet::files
