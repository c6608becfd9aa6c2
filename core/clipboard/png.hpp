#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "clipboard/facility.hpp"

namespace quillet::clipboard {

/// The most RGBA bytes an image read from the clipboard may decode to (64 MiB).
inline constexpr size_t kMaxClipboardPixels = 64 * 1024 * 1024;

/// Decodes a PNG that another program offered, whatever its colour type or depth, to 8-bit RGBA.
Result<RgbaImage> decode_foreign_png(std::span<const uint8_t> png);
/// The same for a PNG held as a string of bytes, as the clipboard transfers hand it over.
Result<RgbaImage> decode_foreign_png(std::string_view png);

/// Encodes `image` as PNG for offering on the clipboard.
Result<std::vector<uint8_t>> encode_png(const RgbaImage& image);

}  // namespace quillet::clipboard
