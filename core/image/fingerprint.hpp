#pragma once

#include <cstdint>
#include <span>

namespace quillet::image {

/// The image fingerprint: the first 8 bytes, big-endian, of the SHA-256 of the width and height
/// (each a big-endian u32) followed by `bytes` (RGBA pixels for the encoding cache's key, PNG
/// bytes for the fingerprint that travels).
uint64_t image_fingerprint(uint32_t width, uint32_t height, std::span<const uint8_t> bytes);

}  // namespace quillet::image
