#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image/receive.hpp"
#include "image/rgba.hpp"
#include "lib/error.hpp"

namespace quillet::image {

/// A clipboard image encoded for sending.
struct EncodedImage {
  PngBuffer png;
  uint64_t fingerprint = 0;  ///< `image_fingerprint` over the PNG bytes
  uint32_t width = 0;
  uint32_t height = 0;
};

/// The last encoding, keyed by the fingerprint of its pixels, so that an unchanged clipboard
/// image is not encoded again. Owned by the engine thread's capture state.
struct ImageEncodeCache {
  /// The one cached encoding with its key.
  struct Entry {
    EncodedImage image;
    uint64_t pixel_fingerprint = 0;
  };
  std::optional<Entry> entry;
};

/// The clipboard's image, given as the outcome of reading it, as PNG; nothing when the clipboard
/// holds no image. Reuses the cached PNG for the same pixels; empties the cache when there is no
/// image or the read failed, and keeps it when an encoding fails. Engine thread only.
Result<std::optional<EncodedImage>> encode_clipboard_image(Result<std::optional<RgbaImage>> read,
                                                           ImageEncodeCache& cache);

/// The cache entry that makes a capture of a received image's pixels yield the PNG and
/// fingerprint they came with, so that a peer whose encoder writes other bytes for the same
/// pixels is not sent its own image back as a new one.
ImageEncodeCache::Entry received_encoding(const ReceivedImage& image);

/// The text naming an image for the "sending" line: "Image WxH (size)".
std::string image_summary(const EncodedImage& image);

}  // namespace quillet::image
