/*
 * Checks that read_settings_file returns a file up to exactly `limit` bytes and refuses one
 * longer. A /proc file reports a size of 0 yet holds more, so the refusal cannot rest on the
 * reported size alone.
 */
#include "config/settings_file.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "i18n/i18n.hpp"
#include "lib/test_support.hpp"

namespace quillet::config {
namespace {

TEST(ReadSettingsFile, StopsOneBytePastTheLimitAlsoWhenTheSizeIsNotToldBeforehand) {
  i18n::set_language("en");
  // The temporary directory holds the 4-byte file for the first two cases.
  const testing::TempDir dir;
  const std::filesystem::path small = dir.path() / "small";
  std::ofstream(small, std::ios::binary) << "abcd";
  struct Case {
    std::filesystem::path path;
    size_t limit;
    std::optional<std::string> content;  // nothing: refused as too large
  };
  // /proc files are regular files that report a size of 0 and still hold more.
  const Case cases[] = {
      {small, 4, "abcd"},
      {small, 3, std::nullopt},
      {"/proc/self/maps", 16, std::nullopt},
  };
  for (const Case& c : cases) {
    // The trace labels a failure with its path and limit, since all cases share one loop.
    SCOPED_TRACE(c.path.string() + " up to " + std::to_string(c.limit));
    const auto read = read_settings_file(c.path, c.limit);
    if (c.content) {
      ASSERT_TRUE(read && *read);
      EXPECT_EQ(**read, *c.content);
    } else {
      ASSERT_FALSE(read);
      // The message is in English because of set_language above. It carries the limit that was
      // passed, and it names no path.
      EXPECT_EQ(read.error().full_form(),
                "The file exceeds the size limit of " + std::to_string(c.limit) + " B");
    }
  }
}

}  // namespace
}  // namespace quillet::config
