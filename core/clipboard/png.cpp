#include "clipboard/png.hpp"

#include <spng.h>

#include <memory>
#include <string>

namespace quillet::clipboard {
namespace {

struct ContextDeleter {
  void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};
using Context = std::unique_ptr<spng_ctx, ContextDeleter>;

Error png_error(const char* what, int code) {
  return Error::message(std::string(what) + ": " + spng_strerror(code));
}

}  // namespace

Result<RgbaImage> decode_foreign_png(std::span<const uint8_t> png) {
  Context context(spng_ctx_new(0));
  if (!context) return fail(Error::message("PNG decoder unavailable"));
  // Ancillary chunks are not needed; a damaged one must not fail the image.
  spng_set_crc_action(context.get(), SPNG_CRC_USE, SPNG_CRC_USE);
  spng_set_chunk_limits(context.get(), kMaxClipboardPixels, kMaxClipboardPixels);
  if (int rc = spng_set_png_buffer(context.get(), png.data(), png.size()); rc != 0) {
    return fail(png_error("invalid PNG", rc));
  }
  spng_ihdr header;
  if (int rc = spng_get_ihdr(context.get(), &header); rc != 0) {
    return fail(png_error("invalid PNG header", rc));
  }
  size_t size = 0;
  if (int rc = spng_decoded_image_size(context.get(), SPNG_FMT_RGBA8, &size); rc != 0) {
    return fail(png_error("invalid PNG size", rc));
  }
  if (size > kMaxClipboardPixels) return fail(Error::message("PNG image too large"));
  RgbaImage image{header.width, header.height, std::vector<uint8_t>(size)};
  if (int rc = spng_decode_image(context.get(), image.rgba.data(), size, SPNG_FMT_RGBA8,
                                 SPNG_DECODE_TRNS);
      rc != 0) {
    return fail(png_error("PNG decoding failed", rc));
  }
  return image;
}

Result<std::vector<uint8_t>> encode_png(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != size_t{image.width} * image.height * 4) {
    return fail(Error::message("invalid image dimensions"));
  }
  Context context(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!context) return fail(Error::message("PNG encoder unavailable"));
  spng_set_option(context.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr header{};
  header.width = image.width;
  header.height = image.height;
  header.bit_depth = 8;
  header.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (int rc = spng_set_ihdr(context.get(), &header); rc != 0) {
    return fail(png_error("invalid PNG header", rc));
  }
  if (int rc = spng_encode_image(context.get(), image.rgba.data(), image.rgba.size(), SPNG_FMT_PNG,
                                 SPNG_ENCODE_FINALIZE);
      rc != 0) {
    return fail(png_error("PNG encoding failed", rc));
  }
  size_t length = 0;
  int rc = 0;
  std::unique_ptr<uint8_t, decltype(&free)> buffer(
      static_cast<uint8_t*>(spng_get_png_buffer(context.get(), &length, &rc)), &free);
  if (!buffer) return fail(png_error("PNG encoding failed", rc));
  return std::vector<uint8_t>(buffer.get(), buffer.get() + length);
}

}  // namespace quillet::clipboard
