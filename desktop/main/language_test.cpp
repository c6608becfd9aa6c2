/*
 * Tests language choice with the environment given as a map, so no real variable is read. The
 * cases cover matching text to a catalogue locale and the order in which the variables are
 * consulted. Others cover the saved language's precedence and choose_ui_language's effect on the
 * process locale, both on success and after a settings read failure.
 */
#include "main/language.hpp"

#include <gtest/gtest.h>

#include <map>

#include "i18n/i18n.hpp"

namespace quillet::main {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The lookup refers to env, which must outlive every call made through it.
EnvLookup lookup(const Env& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    const auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

// Matching ignores case, surrounding spaces, region, codeset and modifier, as " ZH-cn " and
// "en_US@euro" show; "C" and "" name no locale.
TEST(MatchCatalogueLocale, NamesTheSupportedLocale) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"zh", "zh"},         {"zh_TW.UTF-8", "zh"}, {" ZH-cn ", "zh"},   {"en_US@euro", "en"},
      {"fr", std::nullopt}, {"", std::nullopt},    {"C", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(match_catalogue_locale(text), expected) << text;
}

TEST(EnvironmentLanguage, FollowsTheVariablesInOrder) {
  struct Case {
    Env env;
    EnvironmentLanguage expected;
  };
  // Invalid UTF-8 in QUILLET_LANGUAGE is ignored and LANG decides. An empty or invalid LC_ALL is
  // passed over for the next variable. LANGUAGE alone, with no LC_ALL, LC_MESSAGES or LANG, still
  // gives "en".
  const std::vector<Case> cases = {
      {{}, {"en", false}},
      {{{"QUILLET_LANGUAGE", "zh"}, {"LANG", "en_US.UTF-8"}}, {"zh", true}},
      {{{"QUILLET_LANGUAGE", "fr"}, {"LANG", "zh_CN.UTF-8"}}, {"zh", false}},
      {{{"QUILLET_LANGUAGE", "z\xffh"}, {"LANG", "zh_CN.UTF-8"}}, {"zh", false}},
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "fr:zh"}}, {"zh", false}},
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", ":fr::en"}}, {"en", false}},
      {{{"LANG", "zh_CN.UTF-8"}, {"LANGUAGE", "de"}}, {"en", false}},
      {{{"LC_ALL", "C"}, {"LANGUAGE", "zh"}}, {"en", false}},
      {{{"LC_ALL", "C.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, {"en", false}},
      {{{"LANGUAGE", "zh"}}, {"en", false}},
      {{{"LANG", "zh_TW.UTF-8"}}, {"zh", false}},
      {{{"LANG", "de_DE.UTF-8"}}, {"en", false}},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "zh_CN.UTF-8"}, {"LANG", "en_US.UTF-8"}}, {"zh", false}},
      {{{"LC_ALL", "\xff"}, {"LANG", "POSIX"}, {"LANGUAGE", "zh"}}, {"en", false}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& [name, value] : c.env) shown += name + "=" + value + " ";
    EXPECT_EQ(environment_language(lookup(c.env)), c.expected) << shown;
  }
}

// A saved "fr" is unsupported and leaves the environment's "zh".
TEST(StartupLanguage, SavedLanguageYieldsOnlyToQuilletLanguage) {
  EXPECT_EQ(startup_language({"en", false}, "zh"), "zh");
  EXPECT_EQ(startup_language({"en", true}, "zh"), "en");
  EXPECT_EQ(startup_language({"zh", false}, std::nullopt), "zh");
  EXPECT_EQ(startup_language({"zh", false}, "fr"), "zh");
}

TEST(ChooseUiLanguage, SetsTheLocaleOrReturnsTheReadError) {
  const Env env = {{"LANG", "en_US.UTF-8"}};
  ASSERT_TRUE(choose_ui_language(lookup(env), [] { return settings::Settings{"zh"}; }));
  EXPECT_EQ(i18n::current_locale(), "zh");
  // This read fails after the environment's "en" has been made current.
  const auto failed = choose_ui_language(
      lookup(env), []() -> Result<settings::Settings> { return fail(Error::message("broken")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full_form(), "broken");
  EXPECT_EQ(i18n::current_locale(), "en") << "the environment's choice stands";
}

}  // namespace
}  // namespace quillet::main
