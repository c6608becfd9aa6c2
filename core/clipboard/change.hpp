#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace quillet::clipboard {

/// The fingerprint of a clipboard text: SipHash-1-3 (zero key) over 0x00, the text, 0xff.
uint64_t text_fingerprint(std::string_view text);

/// Whether two path lists of equal length name the same paths in the same order, paths being
/// equal by bytes or by components (repeated and trailing separators and "." ignored).
bool same_path_list(const std::vector<std::filesystem::path>& a,
                    const std::vector<std::filesystem::path>& b);

}  // namespace quillet::clipboard
