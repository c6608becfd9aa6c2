#include "lib/size_text.hpp"

#include <gtest/gtest.h>

namespace quillet::text {
namespace {

TEST(FormatSize, DecimalUnitsWithTwoDecimalsAtMost) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1 KB"},
      {1234, "1.23 KB"},
      {1500, "1.5 KB"},
      {1125, "1.12 KB"},     // an exact tie rounds to even
      {999'999, "1000 KB"},  // 999.999 rounds up without moving to the next unit
      {1'000'000, "1 MB"},
      {5'000'000, "5 MB"},
      {67'108'864, "67.11 MB"},
      {68'719'476'736, "68.72 GB"},
      {10'000'000'000'000'000ULL, "10000 TB"},
      {UINT64_MAX, "18446744.07 TB"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(format_size(bytes), expected) << bytes;
}

}  // namespace
}  // namespace quillet::text
