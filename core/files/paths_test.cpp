/*
 * Table-driven tests fix the path rules of paths.hpp. They cover how a single name is cleaned, and
 * how copied relative paths and received transfer paths become cleaned text joined with "/". They
 * also check when two transfer paths count as duplicates, how modification times become
 * nanoseconds, where the cache root lies and how containment is decided by components. The tests
 * compare error texts in full, so each test that checks messages first selects English.
 */
#include "files/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "files/test_cache.hpp"
#include "i18n/i18n.hpp"

namespace quillet::files {
namespace {

TEST(SanitizeComponent, CleansNamesForEveryFileSystem) {
  // Each pair maps a raw name to its cleaned form. The cases cover reserved punctuation, control
  // and NUL bytes, trailing dots and spaces, and names that clean to nothing (they become "_").
  // They also cover device names with and without an extension, and near-misses such as "com0",
  // "console" and "lpt" that must stay unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain.txt", "plain.txt"},
      {"a:b", "a_b"},
      {"q\"*/:<>?\\|", "q_________"},
      {std::string("tab\there\x01\x1f"), "tab_here__"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"keep\x7f\xc3\xa9", "keep\x7f\xc3\xa9"},  // DEL and UTF-8 bytes stay
      {"report. ", "report"},
      {"...", "_"},
      {"", "_"},
      {" . ", "_"},
      {"con.txt", "con_.txt"},
      {"COM1", "COM1_"},
      {"lpt9.log", "lpt9_.log"},
      {"aux.c", "aux_.c"},
      {"Nul", "Nul_"},
      {"prn.a.b", "prn_.a.b"},
      {"com0", "com0"},
      {"console", "console"},
      {"nul1", "nul1"},
      {"lpt", "lpt"},
      {".hidden", ".hidden"},
  };
  for (const auto& [name, cleaned] : cases) {
    EXPECT_EQ(sanitize_component(name), cleaned) << name;
    // Each cleaned result is fed back in and must come out unchanged, so sanitize_component is
    // idempotent on all these inputs.
    EXPECT_EQ(sanitize_component(cleaned), cleaned) << "cleaning twice changes " << cleaned;
  }
}

TEST(TransferPaths, CopiedPathsBecomeCleanedTransferPaths) {
  // English is needed because the bad cases compare the full translated error text.
  i18n::set_language("en");
  const std::vector<std::pair<std::string, std::string>> good = {
      {"Docs", "Docs"}, {"Docs/a:b", "Docs/a_b"}, {"x/con", "x/con_"}, {"/", "_"}, {"/x", "_/x"}};
  for (const auto& [relative, expected] : good) {
    auto text = manifest_path_text(relative);
    ASSERT_TRUE(text) << relative;
    EXPECT_EQ(*text, expected);
  }
  // Copied paths with an empty component (from "//"), a "." or a ".." are refused, as is the empty
  // path.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "The copied path is empty"},
      {"a/../b", "The copied path contains an invalid component"},
      {"./a", "The copied path contains an invalid component"},
      {"a//b", "The copied path contains an invalid component"},
  };
  for (const auto& [relative, message] : bad) {
    auto text = manifest_path_text(relative);
    ASSERT_FALSE(text) << relative;
    EXPECT_EQ(text.error().full_form(), message);
  }
}

TEST(TransferPaths, ReceivedPathsAreCheckedPartByPart) {
  i18n::set_language("en");
  // A backslash counts as a separator, so "a\\b" becomes "a/b", and a name made only of full stops
  // cleans to "_".
  const std::vector<std::pair<std::string, std::string>> good = {{"a/b", "a/b"},
                                                                 {"a\\b", "a/b"},
                                                                 {"x/a:b", "x/a_b"},
                                                                 {"dir/aux", "dir/aux_"},
                                                                 {"a/...", "a/_"}};
  for (const auto& [transfer, expected] : good) {
    auto relative = validate_component(transfer);
    ASSERT_TRUE(relative) << transfer;
    EXPECT_EQ(relative->native(), expected);
  }
  // Unlike copied paths, received paths with a leading or trailing separator are refused. The
  // message ends with the offending path after the colon.
  for (std::string transfer :
       {"", "/x", "x/", "../x", "a/../b", "a//b", "a/./b", ".", "a\\..\\b", "\\x"}) {
    auto relative = validate_component(transfer);
    ASSERT_FALSE(relative) << transfer;
    EXPECT_EQ(relative.error().full_form(),
              "The transfer path contains an invalid component: " + transfer);
  }
}

TEST(TransferPaths, KeysFoldCaseAndSeparators) {
  struct Case {
    std::string a, b;
    bool duplicates;
  };
  // Keys unify separators and fold case, including non-ASCII letters in valid UTF-8. Cleaning is
  // not part of the key. When the text is not UTF-8, only ASCII letters fold, so the last pair
  // stays distinct.
  const std::vector<Case> cases = {
      {"a/b", "A/B", true},
      {"a\\b", "a/b", true},
      {"a:b", "a_b", false},  // equal only after cleaning, which the callers do first
      {"\xc3\x84rger", "\xc3\xa4rger", true},  // Ä / ä
      {"\xc4\xb0", "i\xcc\x87", true},         // İ lowers to i + combining dot
      {"\xff"
       "ABC",
       "\xff"
       "abc",
       true},  // not UTF-8: ASCII letters only
      {"\xff\xc3\x84", "\xff\xc3\xa4", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manifest_path_key(c.a) == manifest_path_key(c.b), c.duplicates) << c.a << " " << c.b;
  }
}

TEST(ModifiedNanos, CountsFromTheEpochAndRefusesOddTimes) {
  EXPECT_EQ(modified_nanos(0, 0), 0u);
  EXPECT_EQ(modified_nanos(1, 5), 1'000'000'005u);
  // Negative seconds give 0 instead of wrapping round.
  EXPECT_EQ(modified_nanos(-1, 5), 0u);
  // Nanoseconds of a whole second or more are out of range and also give 0.
  EXPECT_EQ(modified_nanos(7, 1'000'000'000), 0u);
  // The largest seconds value still fits, because the u128 result holds INT64_MAX * 10^9 +
  // 999,999,999 without overflow.
  EXPECT_EQ(modified_nanos(INT64_MAX, 999'999'999),
            static_cast<u128>(INT64_MAX) * 1'000'000'000u + 999'999'999u);
}

TEST(CacheRoot, FollowsTmpdirAndTheEffectiveUser) {
  // ScopedEnv restores TMPDIR afterwards. Unsetting it checks the "/tmp" fallback, and the
  // effective user id ends the directory name.
  quillet::testing::ScopedEnv env;
  env.set("TMPDIR", std::nullopt);
  const std::string user = std::to_string(::geteuid());
  EXPECT_EQ(cache_root(), "/tmp/quillet-sync-" + user);
  env.set("TMPDIR", "/var/somewhere");
  EXPECT_EQ(cache_root(), "/var/somewhere/quillet-sync-" + user);
}

TEST(PathComponents, ComparesByComponents) {
  EXPECT_TRUE(is_under("/tmp/quillet-sync-1000/x", "/tmp/quillet-sync-1000"));
  // Repeated and trailing separators are ignored, so these two paths compare as equal.
  EXPECT_TRUE(is_under("/tmp/quillet-sync-1000", "/tmp//quillet-sync-1000/"));
  // A "." component is dropped, so /tmp/./a/b lies below /tmp/a.
  EXPECT_TRUE(is_under("/tmp/./a/b", "/tmp/a"));
  // The comparison uses whole components, not a string prefix: quillet-sync-10000 is not below
  // quillet-sync-1000.
  EXPECT_FALSE(is_under("/tmp/quillet-sync-10000", "/tmp/quillet-sync-1000"));
  EXPECT_FALSE(is_under("/tmp", "/tmp/a"));
  // A relative path does not lie under an absolute one, since its first component differs from the
  // absolute path's leading "/".
  EXPECT_FALSE(is_under("tmp/a", "/tmp"));
}

}  // namespace
}  // namespace quillet::files
