/*
 * Turns RGBA pixels into PNG bytes that depend only on the pixels, and turns 8-bit RGBA PNGs back
 * into pixels. Encoding runs one libspng pass with every option fixed. relayout then rebuilds the
 * file with its own chunk boundaries, so libspng's buffering cannot move them. encode_png tries
 * Sub filtering with fast deflate first, and tries stored rows only when those could come out
 * smaller. Decoding checks the format and the size limits from the header before it allocates the
 * pixel buffer.
 */
#include "image/png.hpp"

#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "i18n/context.hpp"
#include "image/limits.hpp"

namespace quillet::image {
namespace {

constexpr uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

struct FreeContext {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, FreeContext>;

// libspng's own output buffer grows by small steps (a copy each time); a vector grows
// geometrically.
int append_output(spng_ctx*, void* user, void* bytes, size_t length) {
  // user is the vector handed to spng_set_png_stream; returning 0 tells libspng the write
  // succeeded.
  auto* out = static_cast<std::vector<uint8_t>*>(user);
  const auto* first = static_cast<const uint8_t*>(bytes);
  out->insert(out->end(), first, first + length);
  return 0;
}

Error spng_error(int code, std::string_view key) {
  // The library's message stays beneath the translated key, so the error carries both of them.
  return Error::message(spng_strerror(code)).context(i18n::tr_message(key));
}

// Every setting that libspng and zlib would otherwise choose themselves, so that the output
// depends only on the pixels (and the deflate implementation behind zlib's interface).
struct Settings {
  int filter_choice;
  int level;
  int strategy;
};
constexpr Settings sub_fast{SPNG_FILTER_CHOICE_SUB, Z_BEST_SPEED, Z_DEFAULT_STRATEGY};
// Used only as the second attempt: no filter and level 0 keep the rows as they are, in stored
// deflate blocks.
constexpr Settings stored{SPNG_FILTER_CHOICE_NONE, Z_NO_COMPRESSION, Z_DEFAULT_STRATEGY};
constexpr int window_bits = 15;
constexpr int mem_level = 8;

// One libspng encoding pass; the PNG as libspng lays it out.
Result<std::vector<uint8_t>> encode_pass(uint32_t width, uint32_t height,
                                         std::span<const uint8_t> rgba, const Settings& settings) {
  Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return fail(spng_error(SPNG_EMEM, "image.encode_header_failed"));
  const std::pair<spng_option, int> options[] = {
      {SPNG_FILTER_CHOICE, settings.filter_choice},
      {SPNG_IMG_COMPRESSION_LEVEL, settings.level},
      {SPNG_IMG_COMPRESSION_STRATEGY, settings.strategy},
      {SPNG_IMG_WINDOW_BITS, window_bits},
      {SPNG_IMG_MEM_LEVEL, mem_level},
  };
  // Every option is set before the header and the encode call, and any rejected option ends the
  // pass.
  for (const auto& [option, value] : options) {
    if (int rc = spng_set_option(ctx.get(), option, value); rc != 0) {
      return fail(spng_error(rc, "image.encode_header_failed"));
    }
  }
  std::vector<uint8_t> out;
  if (int rc = spng_set_png_stream(ctx.get(), append_output, &out); rc != 0) {
    return fail(spng_error(rc, "image.encode_header_failed"));
  }
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  ihdr.interlace_method = SPNG_INTERLACE_NONE;
  if (int rc = spng_set_ihdr(ctx.get(), &ihdr); rc != 0) {
    return fail(spng_error(rc, "image.encode_header_failed"));
  }
  // Progressive mode writes the signature and header first, so their failure is told apart.
  if (int rc = spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG,
                                 SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
      rc != 0) {
    return fail(spng_error(rc, "image.encode_header_failed"));
  }
  // Rows are tightly packed: each is width x 4 bytes, and row y starts at y x row_bytes.
  const size_t row_bytes = size_t{width} * 4;
  for (uint32_t y = 0; y < height; ++y) {
    int rc = spng_encode_row(ctx.get(), rgba.data() + y * row_bytes, row_bytes);
    // libspng answers the last row with SPNG_EOI instead of 0, which counts as success only on
    // that row; on any earlier row it is a failure.
    const bool done = rc == SPNG_EOI && y + 1 == height;
    if (rc != 0 && !done) return fail(spng_error(rc, "image.encode_failed"));
  }
  return out;
}

uint32_t read_u32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void append_u32(std::vector<uint8_t>& out, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  out.insert(out.end(), bytes, bytes + 4);
}

void append_chunk(std::vector<uint8_t>& out, const char (&type)[5], std::span<const uint8_t> data) {
  append_u32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  // The CRC covers the type and the data but not the length, starting from zlib's initial value 0.
  const auto crc = ::crc32_z(0, out.data() + start, out.size() - start);
  append_u32(out, static_cast<uint32_t>(crc));
}

// The PNG laid out our way: signature, IHDR, IDAT chunks of `idat_chunk_size` bytes (the last
// holding the rest), IEND. Returns nothing when the input holds anything else.
std::optional<std::vector<uint8_t>> relayout(std::span<const uint8_t> png) {
  if (png.size() < sizeof png_signature ||
      std::memcmp(png.data(), png_signature, sizeof png_signature) != 0) {
    return std::nullopt;
  }
  std::span<const uint8_t> ihdr;
  std::vector<uint8_t> idat;
  bool ended = false;
  size_t at = sizeof png_signature;
  // Each chunk takes 12 bytes besides its data: length, type and CRC. Reading stops at IEND, and
  // anything after it is ignored. Fewer than 12 bytes left before an IEND leads to rejection.
  while (!ended && png.size() - at >= 12) {
    const uint32_t length = read_u32(png.data() + at);
    // Written as a subtraction so that a huge declared length cannot overflow the offset sum.
    if (png.size() - at - 12 < length) return std::nullopt;
    const std::string_view type(reinterpret_cast<const char*>(png.data() + at + 4), 4);
    const auto data = png.subspan(at + 8, length);
    // The accepted order is one IHDR first, then IDATs, then IEND after at least one IDAT. Any
    // other chunk type, a second IHDR or a chunk out of that order rejects the input.
    if (type == "IHDR" && ihdr.empty()) {
      ihdr = data;
    } else if (type == "IDAT" && !ihdr.empty()) {
      idat.insert(idat.end(), data.begin(), data.end());
    } else if (type == "IEND" && !idat.empty()) {
      ended = true;
    } else {
      return std::nullopt;
    }
    at += 12 + size_t{length};
  }
  if (!ended) return std::nullopt;
  std::vector<uint8_t> out;
  // Reserves room for the signature, the IHDR (12 + 13), the IDAT data with 12 bytes per piece,
  // and the IEND. For example, 2.5 MiB of data gives pieces of 1 MiB, 1 MiB and 0.5 MiB.
  out.reserve(sizeof png_signature + 25 + idat.size() + 12 * (idat.size() / idat_chunk_size + 1) +
              12);
  out.insert(out.end(), png_signature, png_signature + sizeof png_signature);
  append_chunk(out, "IHDR", ihdr);
  for (size_t offset = 0; offset < idat.size(); offset += idat_chunk_size) {
    const size_t piece = std::min(idat_chunk_size, idat.size() - offset);
    append_chunk(out, "IDAT", std::span(idat).subspan(offset, piece));
  }
  append_chunk(out, "IEND", {});
  return out;
}

Result<std::vector<uint8_t>> encode_with(uint32_t width, uint32_t height,
                                         std::span<const uint8_t> rgba, const Settings& settings) {
  auto png = encode_pass(width, height, rgba, settings);
  if (!png) return png;
  auto ours = relayout(*png);
  // relayout fails when libspng wrote a chunk sequence other than the accepted one; that is
  // reported under image.encode_failed.
  if (!ours) {
    return fail(
        Error::message("unexpected PNG layout").context(i18n::tr_message("image.encode_failed")));
  }
  return std::move(*ours);
}

// No PNG with the rows stored is smaller than this: the rows with their filter bytes, the
// zlib header and checksum, the signature, and the IHDR, one IDAT and the IEND chunk.
uint64_t stored_png_lower_bound(uint32_t width, uint32_t height) {
  // Each row is one filter byte plus width x 4 bytes. For example, 5 x 3 gives raw = 63 and a
  // bound of 8 + 25 + 81 + 12 = 126 bytes.
  const uint64_t raw = uint64_t{height} * (1 + uint64_t{width} * 4);
  return sizeof png_signature + (12 + 13) + (12 + 2 + raw + 4) + 12;
}

}  // namespace

Result<std::vector<uint8_t>> encode_png(uint32_t width, uint32_t height,
                                        std::span<const uint8_t> rgba) {
  // Widened to 64 bits so the product cannot wrap. A zero dimension with no bytes passes this
  // check and fails later, in the header.
  if (rgba.size() != uint64_t{width} * height * 4) {
    return fail(tr_error("image.invalid_pixel_size"));
  }
  auto compressed = encode_with(width, height, rgba, sub_fast);
  if (!compressed) return compressed;
  // A compressed result no larger than the smallest possible stored PNG cannot lose to it, so the
  // second pass is skipped.
  if (compressed->size() <= stored_png_lower_bound(width, height)) return compressed;
  auto plain = encode_with(width, height, rgba, stored);
  if (!plain) return plain;
  // When the sizes are equal, the compressed encoding is kept.
  return plain->size() < compressed->size() ? std::move(plain) : std::move(compressed);
}

Result<DecodedPng> decode_png(std::span<const uint8_t> png) {
  Context ctx(spng_ctx_new(0));
  if (!ctx) return fail(spng_error(SPNG_EMEM, "image.read_header_failed"));
  // Caps each chunk and the chunk cache at the pixel byte limit before any parsing.
  if (int rc = spng_set_chunk_limits(ctx.get(), max_pixel_bytes, max_pixel_bytes); rc != 0) {
    return fail(spng_error(rc, "image.read_header_failed"));
  }
  if (int rc = spng_set_png_buffer(ctx.get(), png.data(), png.size()); rc != 0) {
    return fail(spng_error(rc, "image.read_header_failed"));
  }
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr); rc != 0) {
    return fail(spng_error(rc, "image.read_header_failed"));
  }
  // Only colour type 6 at depth 8 gets through, so SPNG_FMT_PNG output is already RGBA at 4 bytes
  // per pixel.
  if (ihdr.color_type != SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || ihdr.bit_depth != 8) {
    return fail(tr_error("image.unsupported_format"));
  }
  const uint64_t pixels = uint64_t{ihdr.width} * ihdr.height;
  // With fewer than 2^62 pixels, multiplying by 4 in the next check cannot overflow.
  if (pixels >= max_pixel_count) return fail(tr_error("image.dimensions_too_large"));
  if (pixels * 4 > max_pixel_bytes) return fail(tr_error("image.decoded_size_limit"));
  size_t length = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_PNG, &length); rc != 0) {
    return fail(spng_error(rc, "image.decode_failed"));
  }
  if (length > max_pixel_bytes) return fail(tr_error("image.decoded_size_limit"));
  DecodedPng decoded{ihdr.width, ihdr.height, std::vector<uint8_t>(length)};
  if (int rc = spng_decode_image(ctx.get(), decoded.rgba.data(), length, SPNG_FMT_PNG, 0);
      rc != 0) {
    return fail(spng_error(rc, "image.decode_failed"));
  }
  if (length != pixels * 4) return fail(tr_error("image.invalid_pixel_size"));
  return decoded;
}

}  // namespace quillet::image
