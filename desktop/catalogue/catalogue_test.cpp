/*
 * Tests the desktop catalogue against the two packed tables built into the program. One list of
 * used keys drives two checks: each key has non-empty text in both "en" and "zh", and each table
 * holds exactly those keys and no others. Further cases fill placeholders in both languages, walk
 * the fallback chain through tr_in_locale and contrast it with the exact lookup_backend. The last
 * group runs tr under the process locale set by i18n::set_language, which is shared state, and
 * leaves it at "en".
 */
#include "catalogue/catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "i18n/i18n.hpp"

namespace quillet::i18n::tables {
// Declared as in catalogue.cpp so the tests can parse each table directly, apart from the shared
// catalogue.
extern const std::string_view desktop_en;
extern const std::string_view desktop_zh;
}  // namespace quillet::i18n::tables

namespace quillet::catalogue {
namespace {

// Every key the desktop program shows or raises.
const char* const kUsedKeys[] = {
    "_version",
    "args.invalid-language",
    "args.missing-connect",
    "args.missing-language",
    "args.missing-listen",
    "args.unknown",
    "args.usage",
    "common.cancel",
    "common.close",
    "common.download",
    "common.ok",
    "common.quit",
    "common.remove",
    "pairing.add-device",
    "pairing.address-placeholder",
    "pairing.cancel",
    "pairing.code",
    "pairing.code-placeholder",
    "pairing.code-refreshes-in",
    "pairing.code-unavailable",
    "pairing.connecting",
    "pairing.device",
    "pairing.discovering",
    "pairing.enter-other-code",
    "pairing.find-device",
    "pairing.generating",
    "pairing.my-code",
    "pairing.refresh-in",
    "pairing.remove-confirmation",
    "pairing.remove-explanation",
    "pairing.select-device",
    "pairing.select-placeholder",
    "pairing.submit",
    "pairing.this-computer-code",
    "settings.autostart",
    "settings.autostart-path-unavailable",
    "settings.autostart-read-failed",
    "settings.autostart-write-failed",
    "settings.directory-unavailable",
    "settings.failed",
    "settings.language",
    "settings.language-en",
    "settings.language-zh",
    "settings.open",
    "settings.read-path-failed",
    "settings.save-path-failed",
    "settings.title",
    "startup.failed",
    "startup.graphical-session-required",
    "status.connected",
    "status.not-paired",
    "status.offline",
    "status.online",
    "tray.add-device",
    "tray.cache-directory-failed",
    "tray.icon-create-failed",
    "tray.icon-write-failed",
    "tray.no-session-bus",
    "tray.remove-device",
    "tray.theme-write-failed",
    "updates.available",
    "updates.available-description",
    "updates.check",
    "updates.check-error",
    "updates.checking",
    "updates.failed",
    "updates.latest-version",
    "updates.open-failed",
    "updates.open-manually",
    "updates.retry-network",
    "updates.up-to-date",
};

// Lookup here is exact, so a key that only fallback would supply fails, and so does empty text;
// ASSERT stops at the first missing key.
TEST(DesktopCatalogue, EveryUsedKeyHasTextInBothLocales) {
  for (const char* key : kUsedKeys) {
    for (const char* locale : {"en", "zh"}) {
      const std::optional<std::string> text = lookup_backend(locale, key);
      ASSERT_TRUE(text.has_value()) << locale << " lacks " << key;
      EXPECT_FALSE(text->empty()) << locale << " " << key;
    }
  }
  // The catalogue must hold exactly the two locales that init_backend adds.
  EXPECT_EQ(init_backend().locales(), (std::vector<std::string>{"en", "zh"}));
}

// Both directions are checked: a used key missing from a table, or a stale key left in one,
// changes the list and fails the comparison.
TEST(DesktopCatalogue, PackedTablesHoldExactlyTheUsedKeys) {
  // parse_table's entries are compared in iteration order, so the expected list is sorted to match
  // a table that iterates by key.
  std::vector<std::string> expected(std::begin(kUsedKeys), std::end(kUsedKeys));
  std::sort(expected.begin(), expected.end());
  for (const std::string_view packed : {i18n::tables::desktop_en, i18n::tables::desktop_zh}) {
    std::vector<std::string> keys;
    for (const auto& entry : parse_table(packed)) keys.push_back(entry.first);
    EXPECT_EQ(keys, expected);
    // The packed form starts with the `_version` entry.
    EXPECT_TRUE(packed.substr(packed.find(';') + 1).starts_with("8,1;_version1"));
  }
}

// The text of key in locale, filled with args, must equal expected byte for byte, typographic
// quotes and the middle dot included.
struct FilledCase {
  const char* locale;
  const char* key;
  std::vector<i18n::Arg> args;
  const char* expected;
};

// tr_in_locale plus fill_placeholders is used instead of tr, so these cases never touch the
// process locale.
TEST(DesktopCatalogue, TextsWithPlaceholdersFillInBothLocales) {
  const FilledCase cases[] = {
      {"en", "pairing.remove-confirmation", {{"name", "Desk"}}, "Remove \u201cDesk\u201d?"},
      {"zh", "pairing.remove-confirmation", {{"name", "Desk"}}, "移除\u201cDesk\u201d？"},
      {"en", "args.unknown", {{"arg", "--bogus"}}, "Unknown argument: --bogus"},
      {"zh", "args.unknown", {{"arg", "--bogus"}}, "未知参数：--bogus"},
      {"en",
       "pairing.code-refreshes-in",
       {{"code", "123456"}, {"minutes", "01"}, {"seconds", "05"}},
       "123456 \u00b7 refreshes in 01:05"},
      {"zh",
       "pairing.code-refreshes-in",
       {{"code", "123456"}, {"minutes", "01"}, {"seconds", "05"}},
       "123456 \u00b7 01:05 后更新"},
      {"zh", "pairing.refresh-in", {{"minutes", "00"}, {"seconds", "59"}}, "00:59 后自动更新"},
      {"en", "status.connected", {{"connected", "1"}, {"total", "2"}}, "Connected 1 / 2"},
      {"zh", "status.connected", {{"connected", "1"}, {"total", "2"}}, "已连接 1 / 2"},
      {"zh", "updates.check-error", {{"error", "x"}}, "检查更新失败：x"},
      {"en",
       "tray.no-session-bus",
       {{"error", "x"}},
       "No session bus, the tray icon falls back to the system tray: x"},
      {"zh", "tray.no-session-bus", {{"error", "x"}}, "没有会话总线，托盘图标改用系统托盘：x"},
      {"en",
       "updates.latest-version",
       {{"version", "1.3.7"}},
       "You\u2019re using the latest version of Quillet, 1.3.7."},
      {"zh",
       "updates.latest-version",
       {{"version", "1.3.7"}},
       "你正在使用最新版本的 Quillet 1.3.7。"},
      {"zh",
       "updates.available-description",
       {{"version", "1.4.0"}},
       "Quillet 1.4.0 已发布。可前往官方下载页面获取安装包。"},
      {"en",
       "updates.open-manually",
       {{"url", "https://q.example/"}},
       "Could not open the download page. Open this URL in your browser:\nhttps://q.example/"},
      {"zh",
       "updates.open-manually",
       {{"url", "https://q.example/"}},
       "无法打开下载页面。请在浏览器中打开此地址：\nhttps://q.example/"},
  };
  // ASSERT keeps a missing text from being dereferenced below.
  for (const FilledCase& c : cases) {
    const std::optional<std::string> text = tr_in_locale(c.locale, c.key);
    ASSERT_TRUE(text.has_value()) << c.locale << " " << c.key;
    EXPECT_EQ(i18n::fill_placeholders(*text, c.args), c.expected) << c.locale << " " << c.key;
  }
}

// Comparing the optional with a literal fails both when the key is absent and when its text
// differs.
TEST(DesktopCatalogue, VersionIsOneInBothTables) {
  EXPECT_EQ(lookup_backend("en", "_version"), "1");
  EXPECT_EQ(lookup_backend("zh", "_version"), "1");
}

// An empty expected means no locale in the chain has the key.
struct FallbackCase {
  const char* locale;
  const char* key;
  std::optional<std::string> expected;
};

// A regional or script variant such as "zh-TW" or "zh-Hans-CN" falls back to "zh"; an unsupported
// language such as "fr" or "fr-CA", or an empty locale, ends at "en". A key missing everywhere
// gives nothing, not the key.
TEST(DesktopCatalogue, LookupFallsBackAlongTheLocaleChain) {
  const FallbackCase cases[] = {
      {"zh", "common.ok", "确定"},
      {"zh-TW", "common.ok", "确定"},
      {"zh-Hans-CN", "common.ok", "确定"},
      {"fr", "common.ok", "OK"},
      {"fr-CA", "common.quit", "Quit"},
      {"en", "common.ok", "OK"},
      {"zh", "common.no-such-key", std::nullopt},
      {"", "common.ok", "OK"},
  };
  for (const FallbackCase& c : cases) {
    EXPECT_EQ(tr_in_locale(c.locale, c.key), c.expected) << c.locale << " " << c.key;
  }
  // Exact lookup has no fallback.
  EXPECT_EQ(lookup_backend("zh-TW", "common.ok"), std::nullopt);
  // Exact lookup also gives nothing for an unknown key in a supported locale.
  EXPECT_EQ(lookup_backend("en", "common.no-such-key"), std::nullopt);
}

// tr reads i18n::current_locale, so each case sets it first. A missing key comes back as the key
// itself, and with no args the "%{name}" placeholder stays in the text.
TEST(DesktopCatalogue, TrFollowsTheProcessLocaleAndShowsAMissingKeyAsItself) {
  struct Case {
    const char* locale;
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {"zh-TW", "common.quit", "退出"},
      {"fr", "common.quit", "Quit"},
      {"zh", "pairing.no-such-key", "pairing.no-such-key"},
      {"zh", "pairing.remove-confirmation", "移除\u201c%{name}\u201d？"},
  };
  for (const Case& c : cases) {
    i18n::set_language(c.locale);
    EXPECT_EQ(tr(c.key), c.expected) << c.locale << " " << c.key;
  }
  // The same key is filled through tr in each language in turn; ending on "en" leaves that locale
  // current for later tests.
  i18n::set_language("zh");
  EXPECT_EQ(tr("pairing.remove-confirmation", {{"name", "Lab"}}), "移除\u201cLab\u201d？");
  i18n::set_language("en");
  EXPECT_EQ(tr("pairing.remove-confirmation", {{"name", "Lab"}}), "Remove \u201cLab\u201d?");
}

TEST(DesktopCatalogue, ParseTableReadsThePackedForm) {
  // The expected table shows this packed text holding two entries: `_version` with "1" and
  // `common.ok` with "Yes".
  const i18n::Table table = parse_table("2;8,1;_version19,3;common.okYes");
  EXPECT_EQ(table, (i18n::Table{{"_version", "1"}, {"common.ok", "Yes"}}));
}

}  // namespace
}  // namespace quillet::catalogue
