#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lib/error.hpp"
#include "lib/sha256.hpp"
#include "lib/wire.hpp"

namespace quillet::image {

/// PNG bytes shared, never changed, by the snapshot, the encoding cache and every sender.
using PngBuffer = std::shared_ptr<const std::vector<uint8_t>>;

/// A received, verified and decoded image.
struct ReceivedImage {
  uint64_t fingerprint = 0;     ///< the image fingerprint, equal to the announced one
  std::vector<uint8_t> pixels;  ///< RGBA, width * height * 4 bytes
  uint32_t width = 0;
  uint32_t height = 0;
  PngBuffer png;  ///< the PNG as the sender encoded it
};

/// One image being received: the PNG bytes so far (room for the declared size reserved up
/// front), their running SHA-256 and what `ImageStart` announced. Kept by the dispatcher.
class ImageAssembly {
 public:
  /// The declared PNG size.
  [[nodiscard]] uint64_t size() const { return size_; }
  /// The bytes received so far, which is also the offset the next chunk must start at.
  [[nodiscard]] uint64_t received() const { return data_.size(); }

 private:
  ImageAssembly() = default;
  friend Result<ImageAssembly> begin_image_receive(uint64_t, uint32_t, uint32_t, uint64_t);
  friend Status receive_image_chunk(ImageAssembly&, uint64_t, std::span<const uint8_t>);
  friend Result<ReceivedImage> finish_image_receive(ImageAssembly, const wire::Sha256&);

  std::vector<uint8_t> data_;
  Sha256Hasher hasher_;
  uint64_t fingerprint_ = 0;
  uint64_t size_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
};

/// Checks the fields of an `ImageStart` (dimensions, pixel limit, size 1 to 64 MiB) and
/// prepares the assembly; never reserves more than the declared size.
Result<ImageAssembly> begin_image_receive(uint64_t fingerprint, uint32_t width, uint32_t height,
                                          uint64_t size);

/// Appends one `ImageChunk` (1 byte to 1 MiB, at exactly the received length, not past the
/// declared size) and hashes it.
Status receive_image_chunk(ImageAssembly& assembly, uint64_t offset,
                           std::span<const uint8_t> bytes);

/// At `ImageEnd`: checks the length, the SHA-256 and the fingerprint, then decodes the PNG
/// (8-bit RGBA only, within 64 MiB) and checks its dimensions against the announced ones.
/// Consumes the assembly whatever the outcome.
Result<ReceivedImage> finish_image_receive(ImageAssembly assembly, const wire::Sha256& sha256);

}  // namespace quillet::image
