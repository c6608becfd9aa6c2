/*
 * Rebuilds a received PNG from chunks that arrive in order, and checks it before use.
 * begin_image_receive validates the announcement and reserves the declared size.
 * receive_image_chunk appends each chunk while hashing it. finish_image_receive checks the length,
 * the SHA-256 and the fingerprint, then decodes the PNG and returns the sender's bytes along with
 * the pixels.
 */
#include "image/receive.hpp"

#include "i18n/context.hpp"
#include "image/fingerprint.hpp"
#include "image/limits.hpp"
#include "image/png.hpp"
#include "lib/size_text.hpp"

namespace quillet::image {

Result<ImageAssembly> begin_image_receive(uint64_t fingerprint, uint32_t width, uint32_t height,
                                          uint64_t size) {
  if (width == 0 || height == 0) return fail(tr_error("image.zero_dimensions"));
  const uint64_t count = uint64_t{width} * height;
  // With fewer than 2^62 pixels, count x 4 cannot wrap; 4096 x 4096 gives exactly the 64 MiB limit
  // and passes.
  if (count >= max_pixel_count) return fail(tr_error("image.dimensions_too_large"));
  if (count * 4 > max_pixel_bytes) return fail(tr_error("image.pixel_size_limit"));
  // 64 MiB fits the memory size type of every platform this builds for.
  if (size < 1 || size > max_png_size) return fail(tr_error("image.transfer_size_limit"));
  ImageAssembly assembly;
  // Memory is reserved only after every check, so a rejected announcement allocates nothing.
  assembly.data_.reserve(size);
  assembly.fingerprint_ = fingerprint;
  assembly.size_ = size;
  assembly.width_ = width;
  assembly.height_ = height;
  return assembly;
}

Status receive_image_chunk(ImageAssembly& assembly, uint64_t offset,
                           std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > chunk_size) return fail(tr_error("image.invalid_chunk_size"));
  // The offset must equal the number of bytes already held, so chunks cannot repeat, skip or
  // overlap.
  if (offset != assembly.data_.size()) return fail(tr_error("image.nonsequential_offset"));
  if (offset + bytes.size() > assembly.size_) {
    return fail(tr_error("image.declared_size_exceeded"));
  }
  assembly.data_.insert(assembly.data_.end(), bytes.begin(), bytes.end());
  assembly.hasher_.update(bytes);
  return {};
}

Result<ReceivedImage> finish_image_receive(ImageAssembly assembly, const wire::Sha256& sha256) {
  if (assembly.data_.size() != assembly.size_) {
    return fail(
        tr_error("image.size_mismatch", {{"expected", text::format_size(assembly.size_)},
                                         {"received", text::format_size(assembly.data_.size())}}));
  }
  // The hash was built chunk by chunk, so no second pass over the data is needed.
  if (assembly.hasher_.finish() != sha256) return fail(tr_error("image.checksum_mismatch"));
  if (image_fingerprint(assembly.width_, assembly.height_, assembly.data_) !=
      assembly.fingerprint_) {
    return fail(tr_error("image.fingerprint_mismatch"));
  }
  // Decoding comes only after the length, checksum and fingerprint checks have passed.
  auto decoded = decode_png(assembly.data_);
  if (!decoded) return fail(std::move(decoded.error()));
  if (decoded->width != assembly.width_ || decoded->height != assembly.height_) {
    return fail(tr_error("image.dimensions_mismatch"));
  }
  return ReceivedImage{assembly.fingerprint_, std::move(decoded->rgba), decoded->width,
                       decoded->height,
                       std::make_shared<const std::vector<uint8_t>>(std::move(assembly.data_))};
}

}  // namespace quillet::image
