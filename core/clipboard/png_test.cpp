#include "clipboard/png.hpp"

#include <gtest/gtest.h>

namespace quillet::clipboard {
namespace {

TEST(ClipboardPng, EncodesAndDecodesRgbaAndRefusesJunk) {
  RgbaImage image{3, 2, {}};
  for (uint8_t i = 0; i < 24; ++i) image.rgba.push_back(static_cast<uint8_t>(i * 10));
  const auto png = encode_png(image);
  ASSERT_TRUE(png);
  const auto back = decode_foreign_png(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, image);

  const std::vector<uint8_t> junk = {1, 2, 3};
  EXPECT_FALSE(decode_foreign_png(junk));
  EXPECT_FALSE(encode_png(RgbaImage{0, 1, {}}));
  EXPECT_FALSE(encode_png(RgbaImage{2, 2, std::vector<uint8_t>(15)}));
}

}  // namespace
}  // namespace quillet::clipboard
