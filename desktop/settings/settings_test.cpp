/*
 * Tests the desktop settings against real files in a temporary directory: decoding and its error
 * texts, missing and unreadable files, the exact saved form, file modes, failed saves that keep
 * the old file, the directory lookup from the environment, and translated errors. Two table-driven
 * tests run the same file-type and save-failure cases against both desktop.json and devices.json
 * through `SettingsFile`, so both readers and both writers must agree on what fails and which file
 * a failure names. Some cases need a directory or file the process cannot write or read; as root
 * that takes a private read-only bind mount or lowered capabilities.
 */
#include "settings/settings.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "config/config.hpp"
#include "config/settings_file.hpp"
#include "i18n/i18n.hpp"
#include "lib/test_support.hpp"

namespace quillet::settings {
namespace {

using quillet::testing::ScopedEnv;
using quillet::testing::TempDir;

// Truncates first, so each case starts from exactly `bytes` however long the previous content was.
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
  // Error texts below are compared in English, so every test starts from that language.
  void SetUp() override { i18n::set_language("en"); }
  TempDir tmp_;
};

TEST_F(SettingsTest, ReadsDesktopJsonOrExplainsWhyNot) {
  struct Case {
    std::string bytes;
    std::optional<std::string> language;
    std::string error;  // below the context naming the file; empty when the read succeeds
  };
  // Each case writes over the same desktop.json. The third shows repeats refused only for the
  // top-level `language`: the nested `a` and the top-level `x` pass, while the fifth case's second
  // `language` fails.
  const Case cases[] = {
      {"{}", std::nullopt, ""},
      {"{\"language\": null}", std::nullopt, ""},
      {"{\"language\": \"zh\", \"x\": [1, {\"a\": 1, \"a\": 2}], \"x\": 3}", "zh", ""},
      {"\n{\"language\": \"fr\"}\n\t ", "fr", ""},
      {"{\"language\": \"zh\", \"language\": \"en\"}", std::nullopt, "duplicate field `language`"},
      {"{\"language\": [\"zh\"]}", std::nullopt,
       "invalid type for `language` in struct Settings: array, expected a string or null"},
      {"{\"language\": 5}", std::nullopt,
       "invalid type for `language` in struct Settings: number 5, expected a string or null"},
      {"null", std::nullopt, "invalid type: null, expected struct Settings"},
      {"[\"zh\"]", std::nullopt, "invalid type: array, expected struct Settings"},
      {"{\"language\": \"zh\"} x", std::nullopt,
       "parse error at line 1, column 20: syntax error while parsing value - invalid literal; last "
       "read: '\"zh\"} x'; expected end of input"},
      {"{\"language\": \"\xff\"}", std::nullopt,
       "parse error at line 1, column 15: syntax error while parsing value - invalid string: "
       "ill-formed UTF-8 byte; last read: '\"\xff'"},
      {"", std::nullopt,
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
  };
  for (const Case& c : cases) {
    write_file(tmp_.path() / "desktop.json", c.bytes);
    const auto settings = load_settings_from(tmp_.path());
    if (c.error.empty()) {
      ASSERT_TRUE(settings) << c.bytes << ": " << settings.error().full_form();
      EXPECT_EQ(settings->language, c.language) << c.bytes;
    } else {
      ASSERT_FALSE(settings) << c.bytes;
      // full_form joins the read context, the path and the cause with `: `.
      EXPECT_EQ(
          settings.error().full_form(),
          "Could not read settings: " + (tmp_.path() / "desktop.json").string() + ": " + c.error)
          << c.bytes;
    }
  }
}

TEST_F(SettingsTest, MissingFileMeansNoLanguageAndUnreadableFileIsAnError) {
  // A missing directory counts as a missing file, and loading creates neither.
  const auto missing = load_settings_from(tmp_.path() / "absent");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, Settings{});
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "absent"));

  // A directory where the file should be is an error, not a missing file.
  std::filesystem::create_directory(tmp_.path() / "desktop.json");
  const auto unreadable = load_settings_from(tmp_.path());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().full_form(),
            "Could not read settings: " + (tmp_.path() / "desktop.json").string() +
                ": Is a directory (os error 21)");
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
  // Two levels that do not exist yet; the first save has to create them.
  const std::filesystem::path dir = tmp_.path() / "new" / "quillet";
  for (const Case& c : cases) {
    ASSERT_TRUE(save_settings_to(dir, c.settings));
    EXPECT_EQ(read_whole(dir / "desktop.json"), c.bytes);
    // The rename leaves no temporary behind, and each saved form loads back equal, also with a
    // quote and a backslash escaped.
    EXPECT_FALSE(std::filesystem::exists(dir / "desktop.tmp"));
    const auto loaded = load_settings_from(dir);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, c.settings);
  }
}

TEST_F(SettingsTest, SaveCreatesFromMode0666AndTruncatesALeftoverTemporary) {
  // With umask 0 the requested mode shows unmasked; the old mask is restored before any assertion
  // can return early.
  const mode_t old_mask = ::umask(0);
  const auto saved = save_settings_to(tmp_.path() / "fresh", {"en"});
  ::umask(old_mask);
  ASSERT_TRUE(saved) << saved.error().full_form();
  struct stat info {};
  ASSERT_EQ(::stat((tmp_.path() / "fresh" / "desktop.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666u);

  // A 200-byte leftover, longer than the 22-byte new text: unless the writer truncates it,
  // trailing `x` bytes would reach desktop.json through the rename.
  write_file(tmp_.path() / "desktop.tmp", std::string(200, 'x'));
  ASSERT_TRUE(save_settings_to(tmp_.path(), {"en"}));
  EXPECT_EQ(read_whole(tmp_.path() / "desktop.json"), "{\n  \"language\": \"en\"\n}");
}

// Makes `dir` read-only for this process, also for root (a read-only bind mount in a private
// mount namespace); returns whether that worked.
bool make_read_only(const std::filesystem::path& dir) {
  // Mode bits do not stop root, so root instead bind-mounts `dir` onto itself read-only, in a new
  // mount namespace made private first so the mounts do not propagate outside it.
  if (::geteuid() != 0) return ::chmod(dir.c_str(), 0555) == 0;
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// As root only the bind mount is removed; the process stays in its own mount namespace.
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
  // The temporary is written first, so its path is the one named; root gets EROFS from the mount,
  // others EACCES from the mode.
  const std::string expected =
      "Could not save settings: " + (tmp_.path() / "desktop.tmp").string() + ": " +
      (::geteuid() == 0 ? "Read-only file system (os error 30)"
                        : "Permission denied (os error 13)");
  // Undone before any assertion, since a failing ASSERT returns at once and would leave the
  // directory read-only.
  undo_read_only(tmp_.path());
  ASSERT_FALSE(read_only);
  EXPECT_EQ(read_only.error().full_form(), expected);
  EXPECT_EQ(read_whole(tmp_.path() / "desktop.json"), old);

  // Invalid UTF-8 cannot be written as JSON; nothing is touched.
  const auto bad_text = save_settings_to(tmp_.path(), {"\xff"});
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().full_form(),
            "Could not save settings: " + (tmp_.path() / "desktop.json").string() +
                ": invalid UTF-8 byte at index 0: 0xFF");
  EXPECT_EQ(read_whole(tmp_.path() / "desktop.json"), old);
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "desktop.tmp"));

  // The final rename fails over a directory; the written temporary stays for the next save.
  const std::filesystem::path blocked = tmp_.path() / "blocked";
  std::filesystem::create_directories(blocked / "desktop.json" / "inside");
  const auto renamed = save_settings_to(blocked, {"zh"});
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().full_form(),
            "Could not save settings: " + (blocked / "desktop.json").string() +
                ": Is a directory (os error 21)");
  EXPECT_EQ(read_whole(blocked / "desktop.tmp"), "{\n  \"language\": \"zh\"\n}");
}

TEST_F(SettingsTest, DirectoryFollowsTheCoreRulesWithItsOwnError) {
  struct Case {
    std::optional<std::string> own, xdg, home;
    std::string expected;  // the directory, or the error chain
    bool ok;
  };
  // Order: QUILLET_CONFIG_DIR as given, even relative; else XDG_CONFIG_HOME plus `quillet`; else
  // HOME plus `.config/quillet`. With none, load and save return the lookup error with no file
  // context.
  const Case cases[] = {
      {"/srv/q", "/x", "/home/u", "/srv/q", true},
      {"rel", std::nullopt, std::nullopt, "rel", true},
      {std::nullopt, "cfg", "/home/u", "cfg/quillet", true},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.config/quillet", true},
      {std::nullopt, std::nullopt, std::nullopt, "Could not find the settings directory", false},
  };
  for (const Case& c : cases) {
    // Each case sets all three variables, with std::nullopt where no value is given.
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
  // Points the lookup at the temporary directory, so save and load touch no real settings.
  env.set("QUILLET_CONFIG_DIR", tmp_.path().string());
  ASSERT_TRUE(save_settings({"zh"}));
  EXPECT_EQ(read_whole(tmp_.path() / "desktop.json"), "{\n  \"language\": \"zh\"\n}");
  const auto loaded = load_settings();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->language, "zh");
}

TEST_F(SettingsTest, ErrorsAreTranslated) {
  // short_form shows only the top context with the path, here in Chinese.
  i18n::set_language("zh");
  std::filesystem::create_directory(tmp_.path() / "desktop.json");
  const auto unreadable = load_settings_from(tmp_.path());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().short_form(),
            "无法读取设置：" + (tmp_.path() / "desktop.json").string());
  // save_failed gives an OS error the same wrapping that a failed save gets.
  EXPECT_EQ(save_failed(Error::os(EROFS), "/x/desktop.json").short_form(),
            "无法保存设置：/x/desktop.json");
}

// Leaves the calling thread without the capabilities that let root read any file, for one
// scope, so that a file of mode 000 is unreadable also when the tests run as root.
class WithoutReadOverride {
 public:
  WithoutReadOverride() {
    ok_ = ::syscall(SYS_capget, &header_, saved_) == 0;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    // Both capabilities are below 32, so only the first struct changes; clearing just the
    // effective bits keeps them permitted, so the destructor's capset can raise them again.
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ok_ = ok_ && ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~WithoutReadOverride() { ::syscall(SYS_capset, &header_, saved_); }
  WithoutReadOverride(const WithoutReadOverride&) = delete;
  WithoutReadOverride& operator=(const WithoutReadOverride&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  // Pid 0 means the calling thread, whose capability sets are its own.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 takes two data structs, one for each 32 bits of every capability set.
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

// One of the two settings files in the settings directory, through its own reader and writer.
struct SettingsFile {
  std::string name;          // its name in the directory
  std::string temporary;     // the sibling a save writes first
  std::string valid;         // bytes its reader accepts
  std::string read_context;  // the text before the path of a read failure
  std::string save_context;  // the text before the path of a save failure
  std::function<Status(const std::filesystem::path& dir)> read;
  std::function<Status(const std::filesystem::path& dir)> save;
};

std::vector<SettingsFile> settings_files() {
  // The device file's valid bytes come from its own encoder for a sample device, so the table
  // needs no hand-written device JSON.
  const DeviceConfig device{quillet::testing::device(7), "Desk", {}};
  return {
      {"devices.json", "devices.tmp", config::encode_device_config(device).value(),
       "Unable to read device settings: ", "Unable to save device settings: ",
       [](const std::filesystem::path& dir) -> Status {
         auto read = config::read_device_config(dir / "devices.json");
         if (!read) return fail(std::move(read.error()));
         return {};
       },
       [device](const std::filesystem::path& dir) {
         ConfigStore store{device, dir / "devices.json", {}};
         return config::save_device_config(store, device);
       }},
      {"desktop.json", "desktop.tmp", "{\n  \"language\": \"zh\"\n}",
       "Could not read settings: ", "Could not save settings: ",
       [](const std::filesystem::path& dir) -> Status {
         auto read = load_settings_from(dir);
         if (!read) return fail(std::move(read.error()));
         return {};
       },
       [](const std::filesystem::path& dir) { return save_settings_to(dir, {"zh"}); }},
  };
}

// `valid` padded with white space, which both readers skip, to `size` bytes.
std::string padded(const std::string& valid, size_t size) {
  // `size` must be at least `valid.size()`; spaces keep the content valid for both readers.
  return valid + std::string(size - valid.size(), ' ');
}

TEST_F(SettingsTest, BothSettingsFilesRefuseAtOnceWhatIsNotASmallRegularFileAndNameIt) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& file, const SettingsFile& kind)> make;
    std::string error;  // below the context naming the file; empty when the read succeeds
    bool without_read_override = false;
  };
  // Cases sit on both sides of the limit: exactly at it reads, one byte over fails before
  // decoding.
  const size_t limit = config::kSettingsFileLimit;
  const Case cases[] = {
      {"missing", [](const auto&, const auto&) {}, ""},
      {"link to a regular file",
       [](const auto& file, const auto& kind) {
         write_file(file.parent_path() / "real", kind.valid);
         // A relative target resolves next to the link, and a link to a regular file reads
         // normally.
         std::filesystem::create_symlink("real", file);
       },
       ""},
      {"at the size limit",
       [&](const auto& file, const auto& kind) { write_file(file, padded(kind.valid, limit)); },
       ""},
      {"one byte over the size limit",
       [&](const auto& file, const auto& kind) { write_file(file, padded(kind.valid, limit + 1)); },
       "The file exceeds the size limit of 4 MB"},
      {"FIFO", [](const auto& file, const auto&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "Not a regular file"},
      {"link to /dev/zero",
       [](const auto& file, const auto&) { std::filesystem::create_symlink("/dev/zero", file); },
       "Not a regular file"},
      {"directory", [](const auto& file, const auto&) { std::filesystem::create_directory(file); },
       "Is a directory (os error 21)"},
      {"unreadable",
       [](const auto& file, const auto& kind) {
         write_file(file, kind.valid);
         // Mode none alone does not stop root, hence the case's without_read_override flag.
         std::filesystem::permissions(file, std::filesystem::perms::none);
       },
       "Permission denied (os error 13)", true},
  };
  for (const SettingsFile& kind : settings_files()) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(kind.name + ", " + c.name);
      // A fresh directory per file kind and case, so no case sees another's leftovers.
      const std::filesystem::path dir = tmp_.path() / (kind.name + std::to_string(i));
      std::filesystem::create_directory(dir);
      const std::filesystem::path file = dir / kind.name;
      c.make(file, kind);
      Status read;
      if (c.without_read_override) {
        // Capabilities are lowered only around the read and restored when `scope` ends.
        WithoutReadOverride scope;
        ASSERT_TRUE(scope.ok());
        read = kind.read(dir);
      } else {
        read = kind.read(dir);
      }
      if (c.error.empty()) {
        EXPECT_TRUE(read) << read.error().full_form();
      } else {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().full_form(), kind.read_context + file.string() + ": " + c.error);
      }
    }
  }
}

TEST_F(SettingsTest, BothSettingsFilesNameTheFileOfAFailedSaveStep) {
  // Which of the three paths the error must name.
  enum class Named { directory, temporary, file };
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& dir, const std::filesystem::path& temporary,
                       const std::filesystem::path& file)>
        make;
    Named named;
    std::string error;
    bool read_only = false;
  };
  const Case cases[] = {
      {"directory is a file",
       [](const auto& dir, const auto&, const auto&) { write_file(dir, ""); }, Named::directory,
       "Not a directory (os error 20)"},
      {"read-only directory",
       [](const auto& dir, const auto&, const auto&) { std::filesystem::create_directory(dir); },
       Named::temporary,
       ::geteuid() == 0 ? "Read-only file system (os error 30)" : "Permission denied (os error 13)",
       true},
      {"temporary is a FIFO",
       [](const auto& dir, const auto& temporary, const auto&) {
         std::filesystem::create_directory(dir);
         // The writer reports an error for a FIFO temporary rather than waiting for a reader, so
         // the case finishes.
         ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0);
       },
       Named::temporary, "No such device or address (os error 6)"},
      {"temporary links to /dev/zero",
       [](const auto& dir, const auto& temporary, const auto&) {
         std::filesystem::create_directory(dir);
         // A link to a device is refused as not regular.
         std::filesystem::create_symlink("/dev/zero", temporary);
       },
       Named::temporary, "Not a regular file"},
      {"temporary is a directory",
       [](const auto&, const auto& temporary, const auto&) {
         // Also creates the directory; a directory at the temporary's name makes its write fail.
         std::filesystem::create_directories(temporary);
       },
       Named::temporary, "Is a directory (os error 21)"},
      {"file is a directory",
       [](const auto&, const auto&, const auto& file) {
         // The temporary is written, then the rename over a non-empty directory fails and names
         // the final file.
         std::filesystem::create_directories(file / "inside");
       },
       Named::file, "Is a directory (os error 21)"},
  };
  for (const SettingsFile& kind : settings_files()) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(kind.name + ", " + c.name);
      const std::filesystem::path dir = tmp_.path() / (kind.name + std::to_string(i));
      const std::filesystem::path temporary = dir / kind.temporary;
      const std::filesystem::path file = dir / kind.name;
      c.make(dir, temporary, file);
      if (c.read_only) {
        ASSERT_TRUE(make_read_only(dir));
      }
      const Status saved = kind.save(dir);
      // Undone before asserting, so a failure does not leave the directory read-only.
      if (c.read_only) undo_read_only(dir);
      ASSERT_FALSE(saved);
      const std::filesystem::path named = c.named == Named::directory   ? dir
                                          : c.named == Named::temporary ? temporary
                                                                        : file;
      EXPECT_EQ(saved.error().full_form(), kind.save_context + named.string() + ": " + c.error);
    }
  }
}

}  // namespace
}  // namespace quillet::settings
