/*
 * Checks SipHasher13 against fixed expected values for inputs around the 8-byte block edge and for
 * a 256-byte run. It also checks that splitting the input, or writing an integer, gives the same
 * hash as writing the bytes in one go.
 */
#include "lib/siphash.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace quillet {
namespace {

// Expected values from CPython 3.11, which hashes bytes with SipHash-1-3 and uses an all-zero
// key under PYTHONHASHSEED=0: hash(b'...') % 2**64.
TEST(SipHash13, MatchesIndependentImplementation) {
  struct Case {
    std::string input;
    uint64_t expected;
  };
  // Lengths 1, 7, 8, 15, 16, 21 and 65 cover a lone tail, the block edges and several blocks.
  const std::vector<Case> cases = {
      {"a", 4644417185603328019ULL},
      {"abcdefg", 7904145750247929094ULL},   // one short of a block
      {"abcdefgh", 4574395652268504554ULL},  // exactly one block
      {"abcdefghijklmno", 2293029479765367930ULL},
      {"abcdefghijklmnop", 10733781318231302930ULL},
      {"hello world, siphash!", 9945720595676128658ULL},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef!", 9590658661406173502ULL},
  };
  for (const Case& c : cases) {
    SipHasher13 hasher;
    hasher.write(c.input);
    EXPECT_EQ(hasher.finish(), c.expected) << c.input;
  }
  std::vector<uint8_t> all(256);
  // Bytes 0 through 255, one of each.
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(siphash13(all), 3579909164457460488ULL);
}

TEST(SipHash13, PiecewiseWritesEqualOneWrite) {
  const std::string text = "0123456789abcdef0123456789abcdef!";
  SipHasher13 whole;
  whole.write(text);
  SipHasher13 pieces;
  // Splitting at 3 and 4 puts the piece boundaries inside the first block.
  pieces.write(std::string_view(text).substr(0, 3));
  pieces.write_u8(static_cast<uint8_t>(text[3]));
  pieces.write(std::string_view(text).substr(4));
  EXPECT_EQ(pieces.finish(), whole.finish());

  SipHasher13 integer;
  // Little-endian order writes the low byte first, so this integer is the bytes 01 to 08.
  integer.write_u64_le(0x0807060504030201ULL);
  SipHasher13 bytes;
  bytes.write(std::string_view("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_EQ(integer.finish(), bytes.finish());
}

}  // namespace
}  // namespace quillet
