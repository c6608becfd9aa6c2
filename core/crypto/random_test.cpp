/*
 * Two 16-byte draws must differ, and one 32-bit draw must succeed.
 */
#include "crypto/random.hpp"

#include <gtest/gtest.h>

namespace quillet::crypto {
namespace {

TEST(Random, GivesFreshBytes) {
  const auto a = random_bytes();
  const auto b = random_bytes();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(random_u32());
}

}  // namespace
}  // namespace quillet::crypto
