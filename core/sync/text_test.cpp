/*
 * Checks the English text summary with a size given in bytes and one given in kilobytes.
 */
#include "sync/text.hpp"

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"

namespace quillet::sync {
namespace {

TEST(TextSummary, GivesTheSizeText) {
  i18n::set_language("en");
  EXPECT_EQ(text_summary(12), "Text (12 B)");
  EXPECT_EQ(text_summary(1500), "Text (1.5 KB)");
}

}  // namespace
}  // namespace quillet::sync
