#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quillet {

/// SipHash-1-3 with an all-zero 128-bit key and a 64-bit result, fed incrementally.
class SipHasher13 {
 public:
  /// Appends bytes to the hashed stream.
  void write(std::span<const uint8_t> bytes);
  void write(std::string_view bytes);
  /// Appends one byte.
  void write_u8(uint8_t value);
  /// Appends a 64-bit integer in little-endian order.
  void write_u64_le(uint64_t value);
  /// The hash of everything written so far (the hasher can go on afterwards).
  [[nodiscard]] uint64_t finish() const;

 private:
  void compress_block(uint64_t block);
  uint64_t v0_ = 0x736f6d6570736575ULL;
  uint64_t v1_ = 0x646f72616e646f6dULL;
  uint64_t v2_ = 0x6c7967656e657261ULL;
  uint64_t v3_ = 0x7465646279746573ULL;
  uint64_t tail_ = 0;    // pending bytes, little-endian
  uint64_t length_ = 0;  // bytes written in all
};

/// SipHash-1-3 with a zero key of `bytes`.
uint64_t siphash13(std::span<const uint8_t> bytes);

}  // namespace quillet
