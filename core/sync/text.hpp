#pragma once

#include <cstdint>
#include <string>

namespace quillet::sync {

/// "Text (12 B)": the summary of a text of `length` bytes in log lines.
std::string text_summary(uint64_t length);

}  // namespace quillet::sync
