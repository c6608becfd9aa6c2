/*
 * Tests the translation core: the fallback chain of the built-in catalogue through tr, lookup in a
 * hand-built Catalogue, placeholder filling, locale matching, locale detection from the
 * environment and decoding of packed tables. LanguageScope sets English back after each of its
 * tests, because set_language changes state shared by the whole process.
 */
#include "i18n/i18n.hpp"

#include <gtest/gtest.h>

#include "lib/invariant.hpp"
#include "lib/test_support.hpp"

namespace quillet::i18n {
namespace {

class LanguageScope : public ::testing::Test {
 protected:
  void TearDown() override { set_language("en"); }
};

TEST_F(LanguageScope, CoreTextsFollowTheFallbackChain) {
  struct Case {
    const char* locale;
    const char* key;
    std::vector<Arg> args;
    std::string expected;
  };
  // Region, script and private-use variants of zh all reach the zh table; other locales fall back
  // to English, and an unknown key comes back as itself.
  const std::vector<Case> cases = {
      {"zh-TW", "sync.text_summary", {{"size", "12 B"}}, "文本（12 B）"},
      {"zh-Hans-CN", "sync.text_summary", {{"size", "12 B"}}, "文本（12 B）"},
      {"zh-x-test", "sync.text_summary", {{"size", "12 B"}}, "文本（12 B）"},
      {"fr", "sync.text_summary", {{"size", "12 B"}}, "Text (12 B)"},
      {"de", "config.self_pairing", {}, "You cannot pair this computer with itself"},
      {"en", "sync.text_summary", {}, "Text (%{size})"},  // a missing argument stays literal
      {"zh", "no.such_key", {}, "no.such_key"},
      {"en",
       "address.invalid_format",
       {},
       "Enter a valid IP address, optionally with a port; use [address]:port for IPv6"},
      {"zh",
       "address.invalid_format",
       {{"address", "x"}},
       "请输入有效的 IP 地址，可附加端口；IPv6 端口写作 [地址]:端口"},
  };
  for (const Case& c : cases) {
    set_language(c.locale);
    EXPECT_EQ(tr(c.key, c.args), c.expected) << c.locale << " " << c.key;
  }
  // set_language keeps the name as given even when no table has it.
  set_language("de");
  EXPECT_EQ(current_locale(), "de");
}

TEST(Catalogue, TriesEachCutOfTheLocaleBeforeEnglish) {
  Catalogue catalogue;
  catalogue.add("en", {{"a", "en-a"}, {"b", "en-b"}, {"c", "en-c"}});
  catalogue.add("zh", {{"a", "zh-a"}, {"b", "zh-b"}});
  catalogue.add("zh-Hans", {{"a", "hans-a"}});
  // Each cut of "zh-Hans-CN" is tried before "en": a comes from zh-Hans, b from zh, c from en.
  // "ZH" has no table of its own and no dash, so it takes English.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"zh-Hans-CN", "a", "hans-a"}, {"zh-Hans-CN", "b", "zh-b"}, {"zh-Hans-CN", "c", "en-c"},
      {"zh-x-test", "a", "zh-a"},    {"ZH", "a", "en-a"},         {"zh-Hans", "d", "d"},
  };
  for (const auto& [locale, key, expected] : cases) {
    EXPECT_EQ(catalogue.lookup(locale, key), expected) << locale << " " << key;
  }
  EXPECT_EQ(catalogue.locales(), (std::vector<std::string>{"en", "zh", "zh-Hans"}));
}

TEST(Placeholders, FillOnlyNamedOnesAndNeverRescan) {
  const std::vector<Arg> args = {{"a", "%{b}"}, {"b", "B"}};
  // The value of a holds "%{b}" but is not filled again; %{c} is unknown and the unclosed "%{" at
  // the end is copied.
  EXPECT_EQ(fill_placeholders("%{a}-%{b}-%{c}-%{", args), "%{b}-B-%{c}-%{");
}

TEST(MatchLocale, NormalisesAndCutsUntilASupportedNameMatches) {
  const std::vector<std::string> supported = {"en", "zh"};
  // "C", "POSIX" and "pt_BR" cut down to names with no supported match, so they give nothing.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"zh_CN.UTF-8", "zh"},   {"ZH", "zh"},
      {"zh-Hant-TW", "zh"},    {"  en_GB  ", "en"},
      {"zh_CN.GB18030", "zh"}, {"zh-x", "zh"},
      {"en@euro", "en"},       {"C", std::nullopt},
      {"POSIX", std::nullopt}, {"pt_BR", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(match_locale(text, supported), expected) << text;
}

TEST(DetectLocale, ReadsTheEnvironmentInOrder) {
  struct Case {
    std::optional<std::string> quillet, lc_all, lc_messages, lang;
    std::string expected;
  };
  // The second case has an unmatched QUILLET_LANGUAGE falling through to LANG; the fourth has
  // LC_ALL naming an unsupported locale and deciding "en" although LANG names zh; empty or blank
  // values are skipped.
  const Case cases[] = {
      {"zh", std::nullopt, std::nullopt, "en_US.UTF-8", "zh"},
      {"fr", std::nullopt, std::nullopt, "zh_CN.UTF-8", "zh"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "en"},
      {std::nullopt, "fr_FR.UTF-8", std::nullopt, "zh_CN.UTF-8", "en"},
      {std::nullopt, std::nullopt, "   ", "zh_CN.UTF-8", "zh"},
      {std::nullopt, "", "zh_TW", "en", "zh"},
      {std::nullopt, "\xff", std::nullopt, "zh", "zh"},  // not UTF-8 counts as unset
      {"\xff", std::nullopt, std::nullopt, "C", "en"},
  };
  const std::vector<std::string> available = {"en", "zh"};
  for (const Case& c : cases) {
    testing::ScopedEnv env;
    env.set("QUILLET_LANGUAGE", c.quillet);
    env.set("LC_ALL", c.lc_all);
    env.set("LC_MESSAGES", c.lc_messages);
    env.set("LANG", c.lang);
    env.set("LANGUAGE", "zh");  // never read by the core
    EXPECT_EQ(detect_locale(available), c.expected);
  }
}

TEST(DecodeTable, ReadsThePackedFormAndRefusesBrokenTables) {
  // "2;" gives two entries; "8,1;" a key of 8 bytes and a text of 1, here "_version" and "1"; then
  // "1,2;" gives "a" and "bc".
  const Table table = decode_translation_table("2;8,1;_version11,2;abc");
  EXPECT_EQ(table, (Table{{"_version", "1"}, {"a", "bc"}}));
  // The text may hold separators, since its length, not a delimiter, bounds it.
  EXPECT_EQ(decode_translation_table("2;1,1;ab1,3;a;,;").at("a"), ";,;");  // later text wins
  // Broken inputs: empty, a count above the entries present, a length past the end, a missing
  // comma, a count that is not a number and a text cut inside a multibyte character.
  for (const char* broken :
       {"", "2;8,1;_version1", "1;1,5;ab", "1;1;ab", "x;", "1;1,2;a\xe6\x96"}) {
    EXPECT_THROW(decode_translation_table(broken), BrokenInvariant) << broken;
  }
}

}  // namespace
}  // namespace quillet::i18n
