/*
 * Formats a byte count in decimal units. It divides by 1000 until the value is below 1000 or the
 * unit is TB, then prints two decimals and drops trailing zeros and a bare point.
 */
#include "lib/size_text.hpp"

#include <cstdio>

namespace quillet::text {

std::string format_size(uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  static constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000.0;
  size_t unit = 0;
  // TB is the last unit, so UINT64_MAX stays at about 18446744 TB. The test runs before rounding,
  // so 999.999 KB prints as "1000.00" and then as 1000 KB.
  while (value >= 1000.0 && unit + 1 < std::size(units)) {
    value /= 1000.0;
    ++unit;
  }
  // printf rounds the exact binary value to nearest, ties to even.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  std::string text = buffer;
  while (text.ends_with('0')) text.pop_back();
  if (text.ends_with('.')) text.pop_back();
  return text + " " + units[unit];
}

}  // namespace quillet::text
