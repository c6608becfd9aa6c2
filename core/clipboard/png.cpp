#include "clipboard/png.hpp"

#include <spng.h>

#include "image/png.hpp"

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

Result<RgbaImage> decode_foreign_png(std::string_view png) {
  return decode_foreign_png(std::span(reinterpret_cast<const uint8_t*>(png.data()), png.size()));
}

Result<std::vector<uint8_t>> encode_png(const RgbaImage& image) {
  // The same fixed settings as for sending, so that an image we offer and re-capture keeps its
  // fingerprint.
  return image::encode_png(image.width, image.height, image.rgba);
}

}  // namespace quillet::clipboard
