#pragma once

#include <cstdint>
#include <string>

namespace quillet::text {

/// A byte count for people: decimal units B, KB, MB, GB, TB, at most two decimals
/// (ties to even), trailing zeros dropped: 1234 gives "1.23 KB".
std::string format_size(uint64_t bytes);

}  // namespace quillet::text
