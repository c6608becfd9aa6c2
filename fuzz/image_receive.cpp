// Drives the image receive path (start fields, chunks, end) with arbitrary PNG bytes. The
// digest and fingerprint are normally computed from the bytes so that the PNG decoder is
// reached; flag bits spoil them, shift a chunk, misdeclare the size, or turn the payload into
// one of our own PNGs with one byte changed. A success must give width x height x 4 pixels.
//
// Input: flags (1 byte), width (4), height (4), chunk length (2), then the payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "image/fingerprint.hpp"
#include "image/png.hpp"
#include "image/receive.hpp"
#include "lib/sha256.hpp"

namespace {

uint32_t u32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

enum Flags : uint8_t {
  kWrongDigest = 1,
  kWrongFingerprint = 2,
  kShiftedChunk = 4,
  kLongerDeclared = 8,
  kOwnPng = 16,      // payload = pixels to encode; then one byte of the PNG is changed
  kHeaderDims = 32,  // announce the dimensions that the PNG header holds
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillet;
  if (size < 11) return 0;
  const uint8_t flags = data[0];
  uint32_t width = u32(data + 1);
  uint32_t height = u32(data + 5);
  const size_t chunk = 1 + ((size_t{data[9]} << 8 | data[10]) << 5);  // 1 B to 2 MiB
  std::vector<uint8_t> png(data + 11, data + size);

  if (flags & kOwnPng) {
    if (png.size() < 4) return 0;
    const uint32_t w = 1 + png[0] % 16;
    const size_t where = size_t{png[1]} << 8 | png[2];
    const uint8_t change = png[3];
    std::vector<uint8_t> pixels(png.begin() + 4, png.end());
    const uint32_t h = static_cast<uint32_t>(pixels.size() / (size_t{w} * 4));
    pixels.resize(size_t{w} * h * 4);
    auto encoded = image::encode_png(w, h, pixels);
    if (!encoded) {
      if (h != 0) abort();  // our encoder takes every non-empty image
      return 0;
    }
    png = std::move(*encoded);
    png[where % png.size()] ^= change;
    width = w;
    height = h;
  }
  if ((flags & kHeaderDims) && png.size() >= 24) {
    width = u32(&png[16]);
    height = u32(&png[20]);
  }
  const uint64_t declared = png.size() + ((flags & kLongerDeclared) ? 1 : 0);
  const uint64_t fingerprint =
      image::image_fingerprint(width, height, png) ^ ((flags & kWrongFingerprint) ? 1 : 0);
  wire::Sha256 digest = sha256(png);
  if (flags & kWrongDigest) digest[0] ^= 1;

  auto assembly = image::begin_image_receive(fingerprint, width, height, declared);
  if (!assembly) return 0;
  for (size_t offset = 0; offset < png.size();) {
    const size_t piece = std::min(chunk, png.size() - offset);
    const uint64_t at = offset + ((flags & kShiftedChunk) && offset > 0 ? 1 : 0);
    auto added = image::receive_image_chunk(*assembly, at, std::span(png).subspan(offset, piece));
    if (!added) return 0;
    offset += piece;
  }
  auto image = image::finish_image_receive(std::move(*assembly), digest);
  if (image && image->pixels.size() != size_t{image->width} * image->height * 4) abort();
  return 0;
}
