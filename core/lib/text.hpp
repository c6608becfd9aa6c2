#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quillet::text {

/// Whether `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// `bytes` as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

/// A path's display form: its bytes as lossy UTF-8.
std::string display_path(const std::filesystem::path& path);

/// `value` without ASCII white space at either end.
std::string_view trim(std::string_view value);

}  // namespace quillet::text
