/*
 * Hashes the width and height, each as four big-endian bytes, followed by the given bytes with
 * SHA-256. The first eight digest bytes are then folded big-endian into the result.
 */
#include "image/fingerprint.hpp"

#include "lib/sha256.hpp"

namespace quillet::image {

uint64_t image_fingerprint(uint32_t width, uint32_t height, std::span<const uint8_t> bytes) {
  // Hashing the dimensions keeps equal bytes apart under different shapes: width 256 gives 00 00
  // 01 00, where width 1 gives 00 00 00 01.
  const uint8_t header[8] = {static_cast<uint8_t>(width >> 24),  static_cast<uint8_t>(width >> 16),
                             static_cast<uint8_t>(width >> 8),   static_cast<uint8_t>(width),
                             static_cast<uint8_t>(height >> 24), static_cast<uint8_t>(height >> 16),
                             static_cast<uint8_t>(height >> 8),  static_cast<uint8_t>(height)};
  Sha256Hasher hasher;
  hasher.update(header);
  hasher.update(bytes);
  const wire::Sha256 digest = hasher.finish();
  uint64_t fingerprint = 0;
  for (int i = 0; i < 8; ++i) fingerprint = (fingerprint << 8) | digest[i];
  return fingerprint;
}

}  // namespace quillet::image
