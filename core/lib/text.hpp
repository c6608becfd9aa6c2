#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillet::text {

/// Whether `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// Where a byte string stops being UTF-8.
struct Utf8Error {
  /// Index of the first byte of the offending sequence.
  size_t valid_up_to = 0;
  /// Length of its maximal ill-formed subpart; empty when the bytes end inside the sequence.
  std::optional<size_t> error_len;
};

/// The first UTF-8 fault in `bytes`, or nothing when they are well-formed.
std::optional<Utf8Error> find_utf8_error(std::string_view bytes);

/// Where a UTF-8 decode stopped, as the decoder's error texts say it.
std::string describe_utf8_error(const Utf8Error& bad);

/// `bytes` as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

/// A path's display form: its bytes as lossy UTF-8.
std::string display_path(const std::filesystem::path& path);

/// `value` without ASCII white space at either end.
std::string_view trim(std::string_view value);

/// `bytes` as lower-case hexadecimal, two digits per byte in order.
std::string lower_hex(std::span<const uint8_t> bytes);

}  // namespace quillet::text
