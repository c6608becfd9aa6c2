/*
 * Checks how the tray icon library is loaded and how install fails when loading fails. One test
 * needs the indicator library installed on the test machine.
 */
#include "tray/indicator.hpp"

#include <gtest/gtest.h>

#include "catalogue/catalogue.hpp"
#include "i18n/i18n.hpp"
#include "lib/test_support.hpp"

namespace quillet::tray {
namespace {

// Library names that are expected not to open, so the loader reaches the end of the list.
const char* const kAbsent[] = {"libquillet-absent-indicator.so.1", "libappindicator3.so.0.0.0"};

TEST(TrayIndicator, NoLibraryIsAClearError) {
  i18n::set_language("en");
  const Result<IndicatorApi> api = load_indicator_api(kAbsent);
  ASSERT_FALSE(api);
  const std::vector<std::string> messages = api.error().messages();
  // The outer message is the catalogue context. The inner one is the first dlerror text, so it
  // names the first library tried.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Could not create the tray icon");
  EXPECT_NE(messages[1].find("libquillet-absent-indicator.so.1"), std::string::npos) << messages[1];
}

TEST(TrayIndicator, LibraryWithoutTheFunctionsIsRefused) {
  // This library opens but lacks the app_indicator_ symbols, so resolve fails and the loader's
  // error names the missing function.
  const char* const not_indicator[] = {"libz.so.1"};
  const Result<IndicatorApi> api = load_indicator_api(not_indicator);
  ASSERT_FALSE(api);
  EXPECT_NE(api.error().full_form().find("app_indicator_"), std::string::npos)
      << api.error().full_form();
}

TEST(TrayIndicator, TheInstalledLibraryResolves) {
  const Result<const IndicatorApi*> api = indicator_api();
  ASSERT_TRUE(api) << api.error().full_form();
  EXPECT_NE((*api)->new_with_path, nullptr);
  EXPECT_NE((*api)->set_icon_full, nullptr);
}

TEST(TrayIndicator, InstallStopsAtTheMissingLibraryAfterWritingTheTheme) {
  i18n::set_language("en");
  const quillet::testing::TempDir cache;
  // A failed api is passed in, so install writes the icon theme before it sees the error and
  // stops. The index.theme check below proves that order.
  const Result<Indicator> indicator =
      install_tray_icon(nullptr, cache.path(), fail(load_indicator_api(kAbsent).error()));
  ASSERT_FALSE(indicator);
  EXPECT_EQ(indicator.error().short_form(), "Could not create the tray icon");
  EXPECT_TRUE(std::filesystem::exists(cache.path() / "quillet/icons/hicolor/index.theme"));
}

}  // namespace
}  // namespace quillet::tray
