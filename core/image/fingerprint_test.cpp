#include "image/fingerprint.hpp"

#include <gtest/gtest.h>

namespace quillet::image {
namespace {

TEST(ImageFingerprint, OneRedPixel) {
  const std::vector<uint8_t> red = {0xff, 0x00, 0x00, 0xff};
  EXPECT_EQ(image_fingerprint(1, 1, red), 0xDA420D7A025048C9u);
}

TEST(ImageFingerprint, WidthAndHeightAreBigEndianAndDistinct) {
  // The same bytes under swapped or shifted dimensions must not collide.
  const std::vector<uint8_t> bytes(24, 0x5a);
  EXPECT_NE(image_fingerprint(2, 3, bytes), image_fingerprint(3, 2, bytes));
  EXPECT_NE(image_fingerprint(256, 1, bytes), image_fingerprint(1, 256, bytes));
}

}  // namespace
}  // namespace quillet::image
