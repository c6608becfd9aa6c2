#include "settings/settings.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "i18n/i18n.hpp"
#include "lib/test_support.hpp"

namespace quillet::settings {
namespace {

using quillet::testing::ScopedEnv;
using quillet::testing::TempDir;

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_language("en"); }
  TempDir tmp_;
};

TEST_F(SettingsTest, ReadsDesktopJsonOrExplainsWhyNot) {
  struct Case {
    std::string bytes;
    std::optional<std::string> language;
    std::string error;  // empty when the read succeeds
  };
  const Case cases[] = {
      {"{}", std::nullopt, ""},
      {"{\"language\": null}", std::nullopt, ""},
      {"{\"language\": \"zh\", \"x\": [1, {\"a\": 1, \"a\": 2}], \"x\": 3}", "zh", ""},
      {"\n{\"language\": \"fr\"}\n\t ", "fr", ""},
      {"{\"language\": \"zh\", \"language\": \"en\"}", std::nullopt,
       "Could not read settings: duplicate field `language`"},
      {"{\"language\": [\"zh\"]}", std::nullopt,
       "Could not read settings: invalid type for `language` in struct Settings: array, expected "
       "a string or null"},
      {"{\"language\": 5}", std::nullopt,
       "Could not read settings: invalid type for `language` in struct Settings: number 5, "
       "expected a string or null"},
      {"null", std::nullopt,
       "Could not read settings: invalid type: null, expected struct Settings"},
      {"[\"zh\"]", std::nullopt,
       "Could not read settings: invalid type: array, expected struct Settings"},
      {"{\"language\": \"zh\"} x", std::nullopt,
       "Could not read settings: parse error at line 1, column 20: syntax error while parsing "
       "value "
       "- invalid literal; last read: '\"zh\"} x'; expected end of input"},
      {"{\"language\": \"\xff\"}", std::nullopt,
       "Could not read settings: parse error at line 1, column 15: syntax error while parsing "
       "value "
       "- invalid string: ill-formed UTF-8 byte; last read: '\"\xff'"},
      {"", std::nullopt,
       "Could not read settings: parse error at line 1, column 1: syntax error while parsing value "
       "- "
       "unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const Case& c : cases) {
    write_file(tmp_.path() / "desktop.json", c.bytes);
    const auto settings = load_settings_from(tmp_.path());
    if (c.error.empty()) {
      ASSERT_TRUE(settings) << c.bytes << ": " << settings.error().full_form();
      EXPECT_EQ(settings->language, c.language) << c.bytes;
    } else {
      ASSERT_FALSE(settings) << c.bytes;
      EXPECT_EQ(settings.error().full_form(), c.error) << c.bytes;
    }
  }
}

TEST_F(SettingsTest, MissingFileMeansNoLanguageAndUnreadableFileIsAnError) {
  const auto missing = load_settings_from(tmp_.path() / "absent");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, Settings{});
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "absent"));

  std::filesystem::create_directory(tmp_.path() / "desktop.json");
  const auto unreadable = load_settings_from(tmp_.path());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().full_form(),
            "Could not read settings: Is a directory (os error 21)");
}

TEST_F(SettingsTest, SaveWritesTheExactFormAndLeavesNoTemporary) {
  struct Case {
    Settings settings;
    std::string bytes;
  };
  const Case cases[] = {
      {{"zh"}, "{\n  \"language\": \"zh\"\n}"},
      {{std::nullopt}, "{\n  \"language\": null\n}"},
      {{"a\"\\b"}, "{\n  \"language\": \"a\\\"\\\\b\"\n}"},
  };
  const std::filesystem::path dir = tmp_.path() / "new" / "quillet";
  for (const Case& c : cases) {
    ASSERT_TRUE(save_settings_to(dir, c.settings));
    EXPECT_EQ(read_whole(dir / "desktop.json"), c.bytes);
    EXPECT_FALSE(std::filesystem::exists(dir / "desktop.tmp"));
    const auto loaded = load_settings_from(dir);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, c.settings);
  }
}

TEST_F(SettingsTest, SaveCreatesFromMode0666AndTruncatesALeftoverTemporary) {
  const mode_t old_mask = ::umask(0);
  const auto saved = save_settings_to(tmp_.path() / "fresh", {"en"});
  ::umask(old_mask);
  ASSERT_TRUE(saved) << saved.error().full_form();
  struct stat info {};
  ASSERT_EQ(::stat((tmp_.path() / "fresh" / "desktop.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666u);

  write_file(tmp_.path() / "desktop.tmp", std::string(200, 'x'));
  ASSERT_TRUE(save_settings_to(tmp_.path(), {"en"}));
  EXPECT_EQ(read_whole(tmp_.path() / "desktop.json"), "{\n  \"language\": \"en\"\n}");
}

// Makes `dir` read-only for this process, also for root (a read-only bind mount in a private
// mount namespace); returns whether that worked.
bool make_read_only(const std::filesystem::path& dir) {
  if (::geteuid() != 0) return ::chmod(dir.c_str(), 0555) == 0;
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

void undo_read_only(const std::filesystem::path& dir) {
  if (::geteuid() != 0) {
    ::chmod(dir.c_str(), 0755);
  } else {
    ::umount(dir.c_str());
  }
}

TEST_F(SettingsTest, FailedSavesKeepTheOldFile) {
  const std::string old = "{\n  \"language\": \"en\"\n}";
  write_file(tmp_.path() / "desktop.json", old);
  ASSERT_TRUE(make_read_only(tmp_.path()));
  const auto read_only = save_settings_to(tmp_.path(), {"zh"});
  const std::string expected = ::geteuid() == 0
                                   ? "Could not save settings: Read-only file system (os error 30)"
                                   : "Could not save settings: Permission denied (os error 13)";
  undo_read_only(tmp_.path());
  ASSERT_FALSE(read_only);
  EXPECT_EQ(read_only.error().full_form(), expected);
  EXPECT_EQ(read_whole(tmp_.path() / "desktop.json"), old);

  // Invalid UTF-8 cannot be written as JSON; nothing is touched.
  const auto bad_text = save_settings_to(tmp_.path(), {"\xff"});
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().full_form(),
            "Could not save settings: invalid UTF-8 byte at index 0: 0xFF");
  EXPECT_EQ(read_whole(tmp_.path() / "desktop.json"), old);
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "desktop.tmp"));

  // The final rename fails over a directory; the written temporary stays for the next save.
  const std::filesystem::path blocked = tmp_.path() / "blocked";
  std::filesystem::create_directories(blocked / "desktop.json" / "inside");
  const auto renamed = save_settings_to(blocked, {"zh"});
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().full_form(), "Could not save settings: Is a directory (os error 21)");
  EXPECT_EQ(read_whole(blocked / "desktop.tmp"), "{\n  \"language\": \"zh\"\n}");
}

TEST_F(SettingsTest, DirectoryFollowsTheCoreRulesWithItsOwnError) {
  struct Case {
    std::optional<std::string> own, xdg, home;
    std::string expected;  // the directory, or the error chain
    bool ok;
  };
  const Case cases[] = {
      {"/srv/q", "/x", "/home/u", "/srv/q", true},
      {"rel", std::nullopt, std::nullopt, "rel", true},
      {std::nullopt, "cfg", "/home/u", "cfg/quillet", true},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.config/quillet", true},
      {std::nullopt, std::nullopt, std::nullopt, "Could not find the settings directory", false},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("QUILLET_CONFIG_DIR", c.own);
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    const auto dir = config_directory();
    if (c.ok) {
      ASSERT_TRUE(dir) << c.expected;
      EXPECT_EQ(dir->string(), c.expected);
    } else {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().full_form(), c.expected);
      const auto loaded = load_settings();
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().full_form(), c.expected);
      EXPECT_EQ(save_settings({"zh"}).error().full_form(), c.expected);
    }
  }
}

TEST_F(SettingsTest, LoadAndSaveUseTheConfiguredDirectory) {
  ScopedEnv env;
  env.set("QUILLET_CONFIG_DIR", tmp_.path().string());
  ASSERT_TRUE(save_settings({"zh"}));
  EXPECT_EQ(read_whole(tmp_.path() / "desktop.json"), "{\n  \"language\": \"zh\"\n}");
  const auto loaded = load_settings();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->language, "zh");
}

TEST_F(SettingsTest, ErrorsAreTranslated) {
  i18n::set_language("zh");
  std::filesystem::create_directory(tmp_.path() / "desktop.json");
  const auto unreadable = load_settings_from(tmp_.path());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().short_form(), "无法读取设置");
  EXPECT_EQ(save_failed(Error::os(EROFS)).short_form(), "无法保存设置");
}

}  // namespace
}  // namespace quillet::settings
