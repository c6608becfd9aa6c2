#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/random.hpp"
#include "lib/error.hpp"

namespace quillet::pairing {

/// Number of digits in a pairing code.
inline constexpr size_t kCodeLength = 6;

/// Largest random draw that is turned into a code; larger ones are drawn again so that each of
/// the 1,000,000 codes is equally likely.
inline constexpr uint32_t kRandomCodeBound = 4'293'999'999;

/// The six-digit code for one random draw, or nothing when the draw must be repeated.
std::optional<std::string> code_from_random(uint32_t value);

/// A fresh code from `draw` (the operating system's random source by default), redrawing
/// rejected values; the draw's error is returned unchanged.
Result<std::string> draw_code(const std::function<Result<uint32_t>()>& draw = crypto::random_u32);

/// A typed code with every ASCII space, tab, line feed, form feed and carriage return removed.
std::string normalize_code(std::string_view text);

/// Whether `text` is exactly six ASCII decimal digits.
bool is_code(std::string_view text);

}  // namespace quillet::pairing
