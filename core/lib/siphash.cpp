/*
 * Implements SipHash-1-3 incrementally. Bytes are packed little-endian into a 64-bit tail, and
 * each full 8-byte block goes through one compression round. finish pads the tail with the length
 * and runs the closing rounds on copies of the state.
 */
#include "lib/siphash.hpp"

#include <bit>

namespace quillet {
namespace {

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

void SipHasher13::compress_block(uint64_t block) {
  v3_ ^= block;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= block;
}

void SipHasher13::write(std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) write_u8(b);
}

void SipHasher13::write(std::string_view bytes) {
  for (char c : bytes) write_u8(static_cast<uint8_t>(c));
}

void SipHasher13::write_u8(uint8_t value) {
  // Byte k of a block lands in bits 8*(k%8), so writing bytes 1, 2, 3 leaves the tail at 0x030201.
  tail_ |= static_cast<uint64_t>(value) << (8 * (length_ % 8));
  ++length_;
  // Every eighth byte completes a block, which is compressed and then cleared.
  if (length_ % 8 == 0) {
    compress_block(tail_);
    tail_ = 0;
  }
}

void SipHasher13::write_u64_le(uint64_t value) {
  for (int i = 0; i < 8; ++i) write_u8(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t SipHasher13::finish() const {
  // Works on copies, so finish leaves the state as it is and writing can go on.
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // Only the low byte of the length goes into the top byte: bytes 1, 2, 3 give block
  // 0x0300000000030201.
  const uint64_t block = tail_ | (length_ & 0xff) << 56;
  v3 ^= block;
  sip_round(v0, v1, v2, v3);
  v0 ^= block;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t siphash13(std::span<const uint8_t> bytes) {
  SipHasher13 hasher;
  hasher.write(bytes);
  return hasher.finish();
}

}  // namespace quillet
