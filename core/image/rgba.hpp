#pragma once

#include <cstdint>
#include <vector>

namespace quillet::image {

/// An image as the clipboard hands it over: 8-bit RGBA pixels, row by row, no padding.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  ///< width * height * 4 bytes

  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

}  // namespace quillet::image
