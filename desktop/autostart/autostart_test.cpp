/*
 * Tests the autostart entry from path choice to launch. Each fixture test points XDG_CONFIG_HOME
 * at a temp directory and sets APPIMAGE, so the entry's location and content are known. `launched`
 * reads the written entry back through GLib's key-file and shell-argument parsers and undoes "%%".
 * This checks that the escaping reproduces the exact path a desktop would start.
 */
#include "autostart/autostart.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "i18n/i18n.hpp"
#include "lib/test_support.hpp"

namespace quillet::autostart {
namespace {

using quillet::testing::ScopedEnv;
using quillet::testing::TempDir;

// `set_enabled`'s context and the path-unavailable message, joined with ": ".
constexpr std::string_view kUnavailable =
    "Could not update launch-at-login settings: Could not determine a usable application or "
    "settings path";

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A plain writer for planting arbitrary entry files; it creates parent directories with default
// modes.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Must match `entry_content` byte for byte; the tests compare whole files against it.
std::string entry_for(std::string_view exec_argument) {
  return "[Desktop Entry]\nType=Application\nName=Quillet\nExec=/usr/bin/env \"" +
         std::string(exec_argument) + "\"\nTerminal=false\nStartupNotify=false\n";
}

// The program and argument a desktop would start from the entry: the key file's string value,
// then the quoted argument's rules (which match the shell's inside double quotes), then "%%".
std::vector<std::string> launched(const std::filesystem::path& entry) {
  const std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(),
                                                                   &g_key_file_free);
  EXPECT_TRUE(g_key_file_load_from_file(file.get(), entry.c_str(), G_KEY_FILE_NONE, nullptr));
  const std::unique_ptr<gchar, decltype(&g_free)> exec(
      g_key_file_get_string(file.get(), "Desktop Entry", "Exec", nullptr), &g_free);
  // An entry without an Exec key launches nothing, so it yields an empty list.
  if (!exec) return {};
  gchar** argv = nullptr;
  // `g_shell_parse_argv` applies the shell's quoting rules, which match the quoted-argument rules
  // inside double quotes.
  EXPECT_TRUE(g_shell_parse_argv(exec.get(), nullptr, &argv, nullptr)) << exec.get();
  std::vector<std::string> out;
  for (gchar** arg = argv; arg != nullptr && *arg != nullptr; ++arg) {
    std::string text = *arg;
    // Erasing one '%' leaves the other at `at`, and the search resumes at `at + 1`, so "%%%%"
    // becomes "%%" rather than "%".
    for (size_t at = text.find("%%"); at != std::string::npos; at = text.find("%%", at + 1)) {
      text.erase(at, 1);
    }
    out.push_back(text);
  }
  g_strfreev(argv);
  return out;
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_language("en");
    // Every fixture test writes under this temp directory instead of the real configuration.
    env_.set("XDG_CONFIG_HOME", tmp_.path().string());
    env_.set("APPIMAGE", "/opt/quillet/run");
  }
  std::filesystem::path entry() const {
    return tmp_.path() / "autostart" / "com.larkspurmill.quillet.desktop";
  }
  TempDir tmp_;
  ScopedEnv env_;
};

// Cases cover an absolute XDG_CONFIG_HOME winning, relative, empty or unset XDG values falling
// back to HOME, and HOME unset, relative or empty giving the unavailable error. QUILLET_CONFIG_DIR
// is set in every case to show it has no effect.
TEST(AutostartPath, FollowsXdgThenAbsoluteHome) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string expected;  // empty: unavailable
  };
  const Case cases[] = {
      {"/x", "/home/u", "/x/autostart/com.larkspurmill.quillet.desktop"},
      {"cfg", "/home/u", "/home/u/.config/autostart/com.larkspurmill.quillet.desktop"},
      {"", "/home/u", "/home/u/.config/autostart/com.larkspurmill.quillet.desktop"},
      {std::nullopt, "/home/u", "/home/u/.config/autostart/com.larkspurmill.quillet.desktop"},
      {"cfg", std::nullopt, ""},
      {std::nullopt, "home/u", ""},
      {std::nullopt, "", ""},
  };
  i18n::set_language("en");
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("QUILLET_CONFIG_DIR", "/elsewhere");
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    const auto path = entry_path();
    if (c.expected.empty()) {
      ASSERT_FALSE(path) << c.home.value_or("(unset)");
      EXPECT_EQ(path.error().full_form(),
                "Could not determine a usable application or settings path");
      // Without a path, `is_enabled` fails and `set_enabled` fails with its context added.
      EXPECT_FALSE(is_enabled());
      EXPECT_EQ(set_enabled(true).error().full_form(), kUnavailable);
    } else {
      ASSERT_TRUE(path);
      EXPECT_EQ(path->string(), c.expected);
    }
  }
}

TEST(AutostartExec, EscapesForAQuotedArgumentInAKeyFile) {
  struct Case {
    std::string path;
    std::string argument;
  };
  // Spaces and non-ASCII text pass through untouched; only `$`, `%`, backslash, `"` and backtick
  // change.
  const Case cases[] = {
      {"/opt/my app/run", "/opt/my app/run"},
      {"/a$b", "/a\\\\$b"},
      {"/a%b", "/a%%b"},
      {"/a\\b", "/a\\\\\\\\b"},
      {"/a\"b", "/a\\\\\"b"},
      {"/a`b", "/a\\\\`b"},
      {"/选/ü", "/选/ü"},
  };
  for (const Case& c : cases) {
    const auto argument = exec_argument(c.path);
    ASSERT_TRUE(argument) << c.path;
    EXPECT_EQ(*argument, c.argument) << c.path;
  }
}

TEST_F(AutostartTest, EnablingWritesAnEntryThatStartsTheProgram) {
  // The second path holds every escaped character at once.
  for (const std::string path : {"/opt/my app/run", "/a$b%c\\d\"e`f"}) {
    env_.set("APPIMAGE", path);
    ASSERT_TRUE(set_enabled(true)) << path;
    EXPECT_EQ(read_whole(entry()), entry_for(*exec_argument(path)));
    // The round trip through key file, shell parsing and "%%" must give back exactly the path that
    // was written.
    EXPECT_EQ(launched(entry()), (std::vector<std::string>{"/usr/bin/env", path}));
    EXPECT_EQ(is_enabled(), true);
  }
}

TEST_F(AutostartTest, MissingDirectoriesArePrivate) {
  env_.set("XDG_CONFIG_HOME", (tmp_.path() / "new" / "config").string());
  ASSERT_TRUE(set_enabled(true));
  // All three levels were missing, so each must have been created with mode 0700.
  for (const auto& dir : {tmp_.path() / "new", tmp_.path() / "new" / "config",
                          tmp_.path() / "new" / "config" / "autostart"}) {
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << dir;
  }
}

TEST_F(AutostartTest, WithoutAppImageTheRunningExecutableIsUsed) {
  env_.set("APPIMAGE", std::nullopt);
  ASSERT_TRUE(set_enabled(true));
  // With APPIMAGE unset, the running test binary itself becomes the program.
  EXPECT_EQ(launched(entry()), (std::vector<std::string>{
                                   "/usr/bin/env", std::filesystem::canonical("/proc/self/exe")}));
}

TEST_F(AutostartTest, UnusablePathsAreRefusedAndNothingIsWritten) {
  // Cases cover '=', control characters, invalid UTF-8, a relative path and the empty string.
  for (const std::string path :
       {"/a=b", "/a\nb", "/a\tb", "/a\x7f", "/a\xc2\x85", "/a\xff", "run/quillet", ""}) {
    env_.set("APPIMAGE", path);
    const auto done = set_enabled(true);
    ASSERT_FALSE(done) << path;
    EXPECT_EQ(done.error().full_form(), kUnavailable) << path;
    // Refusal happens before directories are created, so not even "autostart" appears.
    EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "autostart")) << path;
  }
}

TEST_F(AutostartTest, EnablingTwiceGivesTheSameBytesAndReplacesAHiddenEntry) {
  // A hidden entry reads as disabled, and enabling replaces it with the normal content.
  write_file(entry(), "[Desktop Entry]\nHidden=true\n");
  EXPECT_EQ(is_enabled(), false);
  ASSERT_TRUE(set_enabled(true));
  const std::string first = read_whole(entry());
  ASSERT_TRUE(set_enabled(true));
  EXPECT_EQ(read_whole(entry()), first);
  EXPECT_EQ(first, entry_for("/opt/quillet/run"));
  EXPECT_EQ(is_enabled(), true);
  // Only the entry is left: no temporary sibling.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry().parent_path()), {}), 1);
}

TEST_F(AutostartTest, DisablingRemovesTheEntryAndSucceedsWithoutOne) {
  ASSERT_TRUE(set_enabled(true));
  ASSERT_TRUE(set_enabled(false));
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_EQ(is_enabled(), false);
  EXPECT_TRUE(set_enabled(false));

  // A directory at the entry's path makes `unlink` fail with EISDIR, which is reported with the
  // context, unlike ENOENT.
  std::filesystem::create_directories(entry() / "inside");
  const auto blocked = set_enabled(false);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().full_form(),
            "Could not update launch-at-login settings: Is a directory (os error 21)");
}

TEST_F(AutostartTest, HiddenDecidesTheState) {
  struct Case {
    std::string content;
    bool enabled;
  };
  // Only a boolean true `Hidden` in the "Desktop Entry" group disables. Invalid values, other
  // groups and an empty file all count as enabled.
  const Case cases[] = {
      {"[Desktop Entry]\nHidden=true\n", false}, {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\nHidden=maybe\n", true}, {"[Desktop Entry]\nName=Quillet\n", true},
      {"[Other]\nHidden=true\n", true},          {"", true},
  };
  for (const Case& c : cases) {
    write_file(entry(), c.content);
    EXPECT_EQ(is_enabled(), c.enabled) << c.content;
  }
}

TEST_F(AutostartTest, UnreadableEntriesAreErrors) {
  // The GLib parse error quotes the bad line, so the message contains it.
  write_file(entry(), "not a key file\n");
  const auto malformed = is_enabled();
  ASSERT_FALSE(malformed);
  EXPECT_NE(malformed.error().full_form().find("not a key file"), std::string::npos)
      << malformed.error().full_form();

  std::filesystem::remove_all(tmp_.path() / "autostart");
  // A file in place of the "autostart" directory makes `stat` fail with ENOTDIR; `is_enabled`
  // reports it without added context.
  write_file(tmp_.path() / "autostart", "a file where the directory should be");
  const auto status = is_enabled();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().full_form(), "Not a directory (os error 20)");
}

TEST_F(AutostartTest, AFailedWriteRemovesItsTemporary) {
  // Renaming onto a directory fails, and the temporary written before it must be gone afterwards.
  std::filesystem::create_directories(entry() / "inside");
  const auto done = write_atomically(entry(), "x");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().full_form(), "Is a directory (os error 21)");
  // Only the blocking directory is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry().parent_path()), {}), 1);

  write_file(tmp_.path() / "file", "x");
  // The regular file in the way makes `mkdir` fail with EEXIST, which `create_private_directories`
  // reports as ENOTDIR.
  const auto parent = write_atomically(tmp_.path() / "file" / "autostart" / "e.desktop", "x");
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error().full_form(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace quillet::autostart
