/*
 * Turns the RGBA pixels read from the clipboard into a shared PNG, reusing the last encoding when
 * the pixel fingerprint matches the one in the caller's ImageEncodeCache. A failed or empty read
 * clears the cache; pixel count and byte size are checked before encoding. received_encoding
 * builds a cache entry for an image that arrived with its PNG, keyed by its pixels, so that a
 * later read of the same pixels can match it.
 */
#include "image/encode.hpp"

#include "i18n/context.hpp"
#include "image/fingerprint.hpp"
#include "image/limits.hpp"
#include "image/png.hpp"
#include "lib/size_text.hpp"

namespace quillet::image {

Result<std::optional<EncodedImage>> encode_clipboard_image(Result<std::optional<RgbaImage>> read,
                                                           ImageEncodeCache& cache) {
  if (!read) {
    cache.entry.reset();
    return fail(std::move(read.error()).context(i18n::tr_message("image.read_failed")));
  }
  if (!*read) {
    cache.entry.reset();
    return std::nullopt;
  }
  const RgbaImage& pixels = **read;
  // The facility's width and height are u32 already, so they need no range check here.
  const uint64_t pixel_fingerprint = image_fingerprint(pixels.width, pixels.height, pixels.rgba);
  // The cache is checked before the size checks, so a hit returns the stored image without them.
  if (cache.entry && cache.entry->pixel_fingerprint == pixel_fingerprint) {
    return cache.entry->image;
  }
  // Computed in 64 bits so that two u32 dimensions cannot overflow; for 100 by 50 pixels the RGBA
  // must be exactly 20000 bytes.
  const uint64_t count = uint64_t{pixels.width} * pixels.height;
  if (count >= max_pixel_count) return fail(tr_error("image.dimensions_too_large"));
  if (pixels.rgba.size() != count * 4) return fail(tr_error("image.invalid_pixel_size"));
  if (pixels.rgba.size() > max_pixel_bytes) return fail(tr_error("image.pixel_size_limit"));
  auto png = encode_png(pixels.width, pixels.height, pixels.rgba);
  if (!png) return fail(std::move(png.error()));
  auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(*png));
  // The image's own fingerprint is taken over the PNG bytes, while the cache entry is keyed by the
  // pixel fingerprint.
  EncodedImage image{shared, image_fingerprint(pixels.width, pixels.height, *shared), pixels.width,
                     pixels.height};
  cache.entry = ImageEncodeCache::Entry{image, pixel_fingerprint};
  return image;
}

ImageEncodeCache::Entry received_encoding(const ReceivedImage& image) {
  return {EncodedImage{image.png, image.fingerprint, image.width, image.height},
          image_fingerprint(image.width, image.height, image.pixels)};
}

std::string image_summary(const EncodedImage& image) {
  return i18n::tr("image.summary", {{"width", std::to_string(image.width)},
                                    {"height", std::to_string(image.height)},
                                    {"size", text::format_size(image.png->size())}});
}

}  // namespace quillet::image
