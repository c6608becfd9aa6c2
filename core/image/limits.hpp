#pragma once

#include <cstddef>
#include <cstdint>

namespace quillet::image {

/// The most RGBA pixel bytes of one image (64 MiB), when encoding, announcing and decoding.
inline constexpr uint64_t max_pixel_bytes = 67'108'864;
/// The largest PNG that is sent or received (64 MiB).
inline constexpr uint64_t max_png_size = 67'108'864;
/// The largest piece of PNG in one `ImageChunk` (1 MiB); every piece but the last has this size.
inline constexpr size_t chunk_size = 1'048'576;
/// width x height must stay below this, so that the byte count (x 4) fits in 64 bits.
inline constexpr uint64_t max_pixel_count = uint64_t{1} << 62;

}  // namespace quillet::image
