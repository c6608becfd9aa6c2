/*
 * Converts a DeviceId to and from its 32-digit hexadecimal text.
 */
#include "lib/records.hpp"

#include "lib/text.hpp"

namespace quillet {

std::string DeviceId::to_hex() const {
  return text::lower_hex(bytes);
}

std::optional<DeviceId> DeviceId::from_hex(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  DeviceId id;
  // Digit pair i makes byte i, high nibble first: "0a" gives 0x0a. Any non-hex digit rejects the
  // whole text.
  for (size_t i = 0; i < 16; ++i) {
    const int high = value(text[2 * i]), low = value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id.bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return id;
}

}  // namespace quillet
