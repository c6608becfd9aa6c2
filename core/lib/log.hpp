#pragma once

#include <string_view>

namespace quillet::log {

/// Writes `text` and a line feed to standard error in one write(2), so that lines from
/// several threads never interleave.
void line(std::string_view text);

}  // namespace quillet::log
