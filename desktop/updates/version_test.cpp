/*
 * Covers the version grammar in four ways. Accepted strings must parse to the expected fields and
 * print back unchanged. Rejected strings must fail with one exact message each. An ascending list
 * is compared pair by pair. Versions that differ only in build metadata must compare equal.
 */
#include "updates/version.hpp"

#include <gtest/gtest.h>

namespace quillet::updates {
namespace {

TEST(Version, ParsesTheFullGrammar) {
  struct Case {
    std::string_view text;
    Version expected;
  };
  // The cases cover hyphens inside identifiers, a leading zero followed by letters, identifiers
  // longer than any integer, and build metadata with leading zeros. Every text must be written in
  // the form version_text produces.
  const Case cases[] = {
      {"0.0.0", {}},
      {"1.3.7", {.major = 1, .minor = 3, .patch = 7}},
      {"10.20.30", {.major = 10, .minor = 20, .patch = 30}},
      {"18446744073709551615.0.0", {.major = 18446744073709551615u}},
      {"1.4.0-beta.1", {.major = 1, .minor = 4, .pre = {"beta", "1"}}},
      {"1.0.0-0A.is.legal", {.major = 1, .pre = {"0A", "is", "legal"}}},
      {"1.0.0-x-y-z.--", {.major = 1, .pre = {"x-y-z", "--"}}},
      {"1.0.0-0", {.major = 1, .pre = {"0"}}},
      {"1.0.0-alpha-a.b-c-somethinglong+build.1-aef.1-its-okay",
       {.major = 1,
        .pre = {"alpha-a", "b-c-somethinglong"},
        .build = {"build", "1-aef", "1-its-okay"}}},
      {"1.4.0+build5", {.major = 1, .minor = 4, .build = {"build5"}}},
      {"1.0.0+0.build.001", {.major = 1, .build = {"0", "build", "001"}}},
      {"1.0.0-rc.1+build.1", {.major = 1, .pre = {"rc", "1"}, .build = {"build", "1"}}},
      {"1.0.0-99999999999999999999999", {.major = 1, .pre = {"99999999999999999999999"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_version(c.text);
    // If parsing fails, the assertion ends the test and prints the parser's message.
    ASSERT_TRUE(parsed) << parsed.error().full_form();
    EXPECT_EQ(*parsed, c.expected);
    // This round trip requires version_text to reproduce the input exactly.
    EXPECT_EQ(version_text(*parsed), c.text);
  }
}

TEST(Version, RefusesWhatTheGrammarDoesNot) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Each message is compared against full_form() in full, so any change to a parser message's
  // wording must be made here as well.
  const Case cases[] = {
      {"", "empty string, expected a semantic version"},
      {"1.4", "unexpected end of input while parsing patch version number"},
      {"1", "unexpected end of input while parsing minor version number"},
      {"1.", "unexpected end of input while parsing minor version number"},
      {"v1.4.0", "unexpected character 'v' while parsing major version number, expected a digit"},
      {" 1.4.0", "unexpected character ' ' while parsing major version number, expected a digit"},
      {"1.4.0 ", "unexpected character ' ' after the version"},
      {"1.4.0.1", "unexpected character '.' after the version"},
      {"1,4.0", "unexpected character ',' after major version number, expected '.'"},
      {"01.4.0", "invalid leading zero in major version number"},
      {"1.04.0", "invalid leading zero in minor version number"},
      {"1.4.00", "invalid leading zero in patch version number"},
      {"18446744073709551616.0.0", "value of major version number is too large"},
      {"1.4.-1", "unexpected character '-' while parsing patch version number, expected a digit"},
      {"1.4.0-", "empty identifier segment in pre-release identifier"},
      {"1.4.0-beta..1", "empty identifier segment in pre-release identifier"},
      {"1.4.0-beta.", "empty identifier segment in pre-release identifier"},
      {"1.4.0-+b", "empty identifier segment in pre-release identifier"},
      {"1.4.0-01", "invalid leading zero in pre-release identifier"},
      {"1.4.0-beta.007", "invalid leading zero in pre-release identifier"},
      {"1.4.0-be_ta", "unexpected character '_' after the version"},
      {"1.4.0-\xc3\xa9", "unexpected character byte 0xc3 in pre-release identifier"},
      {"1.4.0+", "empty identifier segment in build metadata"},
      {"1.4.0+a..b", "empty identifier segment in build metadata"},
      {"1.4.0+a+b", "unexpected character '+' after the version"},
      {std::string_view("1.4.0\0", 6), "unexpected character byte 0x00 after the version"},
  };
  for (const auto& c : cases) {
    // The string copy keeps the embedded NUL byte of the last case in the trace.
    SCOPED_TRACE(std::string(c.text));
    auto parsed = parse_version(c.text);
    // The assertion stops the test before error() is called on a value that parsed.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().full_form(), c.message);
  }
}

// The list places 1.0.0-2 below 1.0.0-10 (numbers compared by value), 1.0.0-10 below 1.0.0-alpha
// (numeric below alphanumeric), and 1.0.0-rc.1 below 1.0.0.
TEST(Version, PrecedenceFollowsTheRules) {
  // Each version is lower than the next one.
  const std::string_view ascending[] = {
      "0.9.99",       "1.0.0-0",       "1.0.0-2",          "1.0.0-10",
      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
      "1.0.1",        "1.2.0",         "1.10.0",           "2.0.0",
      "10.0.0"};
  std::vector<Version> versions;
  for (auto text : ascending) {
    auto parsed = parse_version(text);
    ASSERT_TRUE(parsed) << text;
    versions.push_back(*parsed);
  }
  // Every ordered pair is checked, including each version against itself, so both directions and
  // equality are covered.
  for (size_t i = 0; i < versions.size(); ++i) {
    for (size_t j = 0; j < versions.size(); ++j) {
      SCOPED_TRACE(std::string(ascending[i]) + " vs " + std::string(ascending[j]));
      // The list's indices give the expected order: for index 2 against index 11, 2 <=> 11 is
      // less.
      EXPECT_EQ(compare_precedence(versions[i], versions[j]), i <=> j);
    }
  }
}

TEST(Version, BuildMetadataDoesNotCount) {
  // Each pair differs only in build metadata, yet must compare equal.
  const std::pair<std::string_view, std::string_view> equal[] = {
      {"1.4.0+build5", "1.4.0"},
      {"1.4.0+a", "1.4.0+b"},
      {"1.4.0-rc.1+x", "1.4.0-rc.1+y.z"},
  };
  for (const auto& [a, b] : equal) {
    SCOPED_TRACE(std::string(a) + " vs " + std::string(b));
    // Every input here is valid, so the results are dereferenced without a check.
    EXPECT_EQ(compare_precedence(*parse_version(a), *parse_version(b)),
              std::strong_ordering::equal);
  }
}

}  // namespace
}  // namespace quillet::updates
