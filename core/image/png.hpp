#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "lib/error.hpp"

namespace quillet::image {

/// The size of every IDAT chunk of our PNGs but the last, so that the chunk layout does not
/// depend on the PNG library's own buffering.
inline constexpr size_t idat_chunk_size = 1'048'576;

/// Encodes 8-bit RGBA pixels (exactly width x height x 4 bytes) as a PNG with fixed settings,
/// so that equal pixels give equal bytes: colour type 6, depth 8, no interlacing, only IHDR,
/// IDAT and IEND; Sub filter on every row deflated at the fast level, or the rows stored
/// unfiltered and uncompressed where that is smaller. Fails with `image.encode_header_failed`
/// (also for a zero width or height) or `image.encode_failed`.
Result<std::vector<uint8_t>> encode_png(uint32_t width, uint32_t height,
                                        std::span<const uint8_t> rgba);

/// Pixels decoded from a PNG.
struct DecodedPng {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  ///< width * height * 4 bytes
};

/// Decodes an 8-bit RGBA PNG (interlaced or not) within the 64 MiB limits; fails with
/// `image.read_header_failed`, `image.unsupported_format`, `image.dimensions_too_large`,
/// `image.decoded_size_limit`, `image.decode_failed` or `image.invalid_pixel_size`.
Result<DecodedPng> decode_png(std::span<const uint8_t> png);

}  // namespace quillet::image
