/*
 * Checks how random draws map to codes at both edges of the accepted range, that draw_code redraws
 * until a value fits and passes the source's error through unchanged, and that normalize_code
 * strips only the five ASCII blanks.
 */
#include "pairing/code.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "i18n/context.hpp"

namespace quillet::pairing {
namespace {

TEST(CodeFromRandom, WritesSixDigitsAndRejectsTheUnevenTail) {
  const struct {
    uint32_t value;
    std::optional<std::string> code;
  } cases[] = {
      {0, "000000"},
      {7, "000007"},
      {42, "000042"},
      {123'456'789, "456789"},
      {4'293'999'999, "999999"},
      {4'294'000'000, std::nullopt},
      {UINT32_MAX, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(code_from_random(c.value), c.code) << c.value;
}

TEST(DrawCode, DrawsAgainUntilAValueIsInRange) {
  // The first two values are rejected, so the third is used; draws counts the calls, proving
  // exactly three were made.
  std::vector<uint32_t> values{UINT32_MAX, 4'294'000'000, 42};
  size_t draws = 0;
  const auto code = draw_code([&]() -> Result<uint32_t> { return values.at(draws++); });
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, "000042");
  EXPECT_EQ(draws, 3u);
}

TEST(DrawCode, ReturnsTheRandomSourceError) {
  const auto code = draw_code([]() -> Result<uint32_t> {
    return fail(tr_error("config.random_key_failed", {{"error", "no entropy"}}));
  });
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error().full_form(),
            i18n::tr("config.random_key_failed", {{"error", "no entropy"}}));
}

TEST(NormalizeCode, RemovesOnlyAsciiBlanks) {
  EXPECT_EQ(normalize_code(" 1 2\t3\n4\f5\r6 "), "123456");
  // A vertical tab and the multi-byte sequence are not among the removed blanks, so they stay in
  // the output.
  EXPECT_EQ(normalize_code("123456\v"), "123456\v");
  EXPECT_EQ(normalize_code("1\xc2\xa0"
                           "23456"),
            "1\xc2\xa0"
            "23456");
}

}  // namespace
}  // namespace quillet::pairing
