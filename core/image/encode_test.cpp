/*
 * Tests encode_clipboard_image against one ImageEncodeCache owned by the fixture, so each call in
 * a test sees what earlier calls left there, and the cache is inspected after them. The clipboard
 * read is passed in directly, as an optional image or a failure. Error texts are compared in
 * English, which is set before each test.
 */
#include "image/encode.hpp"

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"
#include "image/fingerprint.hpp"
#include "image/receive.hpp"
#include "image/test_images.hpp"
#include "lib/sha256.hpp"
#include "lib/size_text.hpp"

namespace quillet::image {
namespace {

using namespace testing;

class EncodeTest : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_language("en"); }

  // Copies `image`, encodes what the clipboard holds, and expects success.
  EncodedImage copy_and_encode(RgbaImage image) {
    // Wrapping the image in std::optional gives the form a successful clipboard read takes.
    auto encoded = encode_clipboard_image(std::optional(std::move(image)), cache_);
    EXPECT_TRUE(encoded && *encoded) << (encoded ? "no image" : encoded.error().full_form());
    // On failure an empty EncodedImage comes back, so the test goes on after the EXPECT has
    // recorded the fault.
    return encoded && *encoded ? **encoded : EncodedImage{};
  }

  // Copies `image` and expects encoding to fail with the text of `key`.
  void expect_failure(RgbaImage image, std::string_view key) {
    auto encoded = encode_clipboard_image(std::optional(std::move(image)), cache_);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().short_form(), i18n::tr(key));
  }

  ImageEncodeCache cache_;
};

TEST_F(EncodeTest, EncodesAndCachesByPixels) {
  const EncodedImage first = copy_and_encode({5, 3, drawing(5, 3)});
  EXPECT_EQ(first.width, 5u);
  EXPECT_EQ(first.height, 3u);
  EXPECT_EQ(first.fingerprint, image_fingerprint(5, 3, *first.png));
  ASSERT_TRUE(cache_.entry);
  // The cache key is the fingerprint over the RGBA pixels, unlike the result's fingerprint, which
  // is over the PNG bytes.
  EXPECT_EQ(cache_.entry->pixel_fingerprint, image_fingerprint(5, 3, drawing(5, 3)));

  const EncodedImage again = copy_and_encode({5, 3, drawing(5, 3)});
  // png is a shared_ptr, so this compares pointers: a second call with equal pixels must hand back
  // the cached buffer itself.
  EXPECT_EQ(again.png, first.png) << "the same pixels must share the cached buffer";
  EXPECT_EQ(again.fingerprint, first.fingerprint);

  const EncodedImage other = copy_and_encode({5, 3, noise(5, 3)});
  EXPECT_NE(other.png, first.png);
  EXPECT_NE(other.fingerprint, first.fingerprint);
  // The cache holds a single entry, replaced by the newest encoding.
  EXPECT_EQ(cache_.entry->image.png, other.png);
}

TEST_F(EncodeTest, NoImageOrAFailedReadEmptiesTheCache) {
  copy_and_encode({2, 2, drawing(2, 2)});
  auto none = encode_clipboard_image(std::optional<RgbaImage>(), cache_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(cache_.entry);

  copy_and_encode({2, 2, drawing(2, 2)});
  auto failed = encode_clipboard_image(fail(Error::message("no owner answered")), cache_);
  ASSERT_FALSE(failed);
  // A failed read gets a translated context placed ahead of the reader's own message.
  EXPECT_EQ(failed.error().full_form(), "Unable to read the clipboard image: no owner answered");
  EXPECT_FALSE(cache_.entry);
}

TEST_F(EncodeTest, FailedEncodingsKeepTheCache) {
  const EncodedImage cached = copy_and_encode({2, 2, drawing(2, 2)});
  // A zero width passes the pixel-size check, because 0 bytes are expected, and then fails in the
  // PNG header.
  expect_failure({0, 4, {}}, "image.encode_header_failed");
  expect_failure({3, 3, std::vector<uint8_t>(35)}, "image.invalid_pixel_size");
  // 4096 x 4097 x 4 bytes is one row past the 64 MiB limit; the next test shows that 4096 x 4096 x
  // 4, exactly 64 MiB, is accepted.
  expect_failure({4096, 4097, std::vector<uint8_t>(4096 * 4097 * 4)}, "image.pixel_size_limit");
  ASSERT_TRUE(cache_.entry);
  EXPECT_EQ(cache_.entry->image.png, cached.png);
}

TEST_F(EncodeTest, TakesTheLargestImage) {
  const EncodedImage large = copy_and_encode({4096, 4096, std::vector<uint8_t>(4096 * 4096 * 4)});
  EXPECT_EQ(large.width, 4096u);
  EXPECT_EQ(large.height, 4096u);
}

TEST_F(EncodeTest, AReceivedImageCapturedAgainIsUnchanged) {
  const EncodedImage sent = copy_and_encode({40, 30, drawing(40, 30)});
  auto assembly = begin_image_receive(sent.fingerprint, 40, 30, sent.png->size());
  ASSERT_TRUE(assembly);
  ASSERT_TRUE(receive_image_chunk(*assembly, 0, *sent.png));
  auto received = finish_image_receive(std::move(*assembly), sha256(*sent.png));
  ASSERT_TRUE(received) << received.error().full_form();

  ImageEncodeCache fresh;
  // A fresh cache forces a real encoding, so equal bytes here show that the encoder is
  // deterministic, not that a cached PNG was reused.
  auto captured = encode_clipboard_image(
      std::optional(RgbaImage{received->width, received->height, received->pixels}), fresh);
  ASSERT_TRUE(captured && *captured);
  EXPECT_EQ(*(*captured)->png, *sent.png);
  EXPECT_EQ((*captured)->fingerprint, received->fingerprint);
}

TEST_F(EncodeTest, SummaryNamesSizeAndDimensions) {
  const EncodedImage image = copy_and_encode({5, 3, drawing(5, 3)});
  EXPECT_EQ(image_summary(image), "Image 5x3 (" + text::format_size(image.png->size()) + ")");
}

}  // namespace
}  // namespace quillet::image
