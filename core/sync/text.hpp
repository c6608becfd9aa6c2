#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::sync {

/// The fingerprint of a clipboard text: SipHash-1-3 (zero key) over 0x00, the text, 0xff.
uint64_t text_fingerprint(std::string_view text);

/// "Text (12 B)": the summary of a text of `length` bytes in log lines.
std::string text_summary(uint64_t length);

/// Whether two path lists of equal length name the same paths in the same order, paths being
/// equal by bytes or by components (repeated and trailing separators and "." ignored).
bool same_path_list(const std::vector<std::filesystem::path>& a,
                    const std::vector<std::filesystem::path>& b);

}  // namespace quillet::sync
