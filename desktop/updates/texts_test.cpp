/*
 * Checks the update texts against exact English and Chinese strings, the open-manually message,
 * and the choice of download page by locale. Tests that switch the process-wide language save it
 * with LocaleGuard and restore it afterwards.
 */
#include "updates/texts.hpp"

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"
#include "updates/build_settings.hpp"

namespace quillet::updates {
namespace {

// Restores the process-wide locale after a test changed it.
class LocaleGuard {
 public:
  // The locale is captured at construction and restored on scope exit, even when an expectation
  // failed, so later tests see the original language.
  LocaleGuard() : saved_(i18n::current_locale()) {}
  ~LocaleGuard() { i18n::set_language(saved_); }

 private:
  std::string saved_;
};

// The expected up-to-date texts contain 1.3.7, so this test holds only while running_version in
// the build settings is 1.3.7.
TEST(UpdateTexts, ResultTextsInBothLanguages) {
  struct Case {
    std::string_view locale;
    UpdateCheckResult result;
    ResultTexts expected;
  };
  // The "zh-CN" case shows that a region-suffixed locale still selects the Chinese texts.
  const Case cases[] = {
      {"en",
       {UpdateCheckResult::UpToDate{}},
       {"You\u2019re Up to Date", "You\u2019re using the latest version of Quillet, 1.3.7."}},
      {"en",
       {UpdateCheckResult::Available{"1.4.0"}},
       {"Update Available",
        "Quillet 1.4.0 is available. Download the installer from the official release page."}},
      {"en",
       {UpdateCheckResult::Failed{}},
       {"Could Not Check for Updates", "Check your internet connection and try again."}},
      {"zh",
       {UpdateCheckResult::UpToDate{}},
       {"已是最新版本", "你正在使用最新版本的 Quillet 1.3.7。"}},
      {"zh-CN",
       {UpdateCheckResult::Available{"1.4.0"}},
       {"有可用更新", "Quillet 1.4.0 已发布。可前往官方下载页面获取安装包。"}},
      {"zh", {UpdateCheckResult::Failed{}}, {"无法检查更新", "请检查网络连接后重试。"}},
  };
  LocaleGuard guard;
  for (const auto& c : cases) {
    // The trace labels each failure with the locale that was active.
    SCOPED_TRACE(c.locale);
    i18n::set_language(c.locale);
    EXPECT_EQ(result_texts(c.result), c.expected);
  }
}

TEST(UpdateTexts, OpenManuallyNamesTheUrlOnItsOwnLine) {
  LocaleGuard guard;
  // The expected strings check that the URL follows a newline on a line of its own.
  const std::string url = "https://example.test/cn/download/";
  i18n::set_language("en");
  EXPECT_EQ(open_manually_text(url),
            "Could not open the download page. Open this URL in your browser:\n" + url);
  i18n::set_language("zh");
  EXPECT_EQ(open_manually_text(url), "无法打开下载页面。请在浏览器中打开此地址：\n" + url);
}

TEST(UpdateTexts, DownloadPageFollowsTheLocale) {
  const std::string site(download_site);
  // The cases pin down the prefix rule: "zh", "zh-TW" and "zh_CN" go to the Chinese page, while
  // "ZH", the one-letter "z" and the empty locale go to the default page.
  const std::pair<std::string_view, std::string> cases[] = {
      {"zh", site + "cn/download/"},    {"zh-TW", site + "cn/download/"},
      {"zh_CN", site + "cn/download/"}, {"en", site + "download/"},
      {"fr", site + "download/"},       {"z", site + "download/"},
      {"", site + "download/"},         {"ZH", site + "download/"},
  };
  for (const auto& [locale, expected] : cases) {
    SCOPED_TRACE(locale);
    EXPECT_EQ(download_page_url(locale), expected);
  }
}

}  // namespace
}  // namespace quillet::updates
