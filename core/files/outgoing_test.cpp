/*
 * Tests `build_outgoing_files` and `walk_copied_path` on real trees made under the fixture's
 * `tmp()` directory. They check the walk order and name cleaning, the recorded metadata and
 * summary, every refusal message, the entry limit, the fingerprint's sensitivity and cache
 * detection. Errors are compared through `full_form()`, the full English text the build produces.
 */
#include "files/outgoing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/test_cache.hpp"

namespace quillet::files {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Helpers that flatten a build into path strings or its error text, so each case fits in one
// expectation.
class OutgoingTest : public testing::CacheTest {
 protected:
  // Builds from `copied` and returns the entries' paths, or the error text.
  std::vector<std::string> paths_of(std::vector<fs::path> copied) {
    auto built = build_outgoing_files(copied);
    if (!built) return {"error: " + built.error().full_form()};
    std::vector<std::string> out;
    for (const OutgoingEntry& entry : (*built)->entries) out.push_back(entry.path);
    return out;
  }
  std::string error_of(std::vector<fs::path> copied) {
    auto built = build_outgoing_files(copied);
    return built ? "built" : built.error().full_form();
  }
};

TEST_F(OutgoingTest, WalksPreOrderSortedByRawBytes) {
  fs::create_directories(tmp() / "Docs/c/d");
  write_file(tmp() / "Docs/b", "bb");
  write_file(tmp() / "Docs/a", "a");
  write_file(tmp() / "Docs/Z", "");
  write_file(tmp() / "Docs/c/d/e", "e");
  write_file(tmp() / "Docs/\xc3\xa9", "");
  write_file(tmp() / "Docs/ab", "");
  write_file(tmp() / "report. ", "r");
  write_file(tmp() / "aux.c", "");
  write_file(tmp() / "...", "");
  // Byte order puts "Z" (0x5A) before "a" (0x61) and "é" (0xC3 0xA9) last. Cleaning trims "report.
  // " to "report", turns "aux.c" into "aux_.c" because its stem is a device name, and turns "..."
  // into "_" once it is trimmed empty.
  EXPECT_EQ(paths_of({tmp() / "Docs", tmp() / "report. ", tmp() / "aux.c", tmp() / "..."}),
            (std::vector<std::string>{"Docs", "Docs/Z", "Docs/a", "Docs/ab", "Docs/b", "Docs/c",
                                      "Docs/c/d", "Docs/c/d/e", "Docs/\xc3\xa9", "report", "aux_.c",
                                      "_"}));
}

TEST_F(OutgoingTest, RecordsMetadataOfEachEntry) {
  fs::create_directories(tmp() / "Docs");
  write_file(tmp() / "Docs/f", "12345", 04751);
  ::chmod((tmp() / "Docs").c_str(), 01750);
  // 1,600,000,000 s plus 123,456,789 ns becomes 1,600,000,000,123,456,789 ns in the entry below.
  // UTIME_OMIT leaves the access time alone.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp() / "Docs/f").c_str(), times, 0), 0);

  auto built = build_outgoing_files(std::vector<fs::path>{tmp() / "Docs"});
  ASSERT_TRUE(built) << built.error().full_form();
  const auto& entries = (*built)->entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].kind, wire::EntryKind::Directory);
  EXPECT_EQ(entries[0].size, 0u);
  EXPECT_EQ(entries[0].mode, 01750u);
  EXPECT_FALSE(entries[0].source);
  EXPECT_EQ(entries[1], (OutgoingEntry{"Docs/f", wire::EntryKind::File, 5, 04751,
                                       u128{1'600'000'000'123'456'789}, tmp() / "Docs/f"}));
  // Only the file's 5 bytes count, since a directory's size is 0.
  EXPECT_EQ(outgoing_summary(**built), "1 files, 1 folders (5 B)");
}

TEST_F(OutgoingTest, RefusesWhatCannotBeSent) {
  fs::create_directories(tmp() / "dir/sub");
  write_file(tmp() / "file", "x");
  fs::create_symlink(tmp() / "file", tmp() / "link");
  ASSERT_EQ(::mkfifo((tmp() / "dir/sub/pipe").c_str(), 0600), 0);
  fs::create_directories(tmp() / "case");
  write_file(tmp() / "case/Readme", "");
  write_file(tmp() / "case/README", "");
  fs::create_directories(tmp() / "x");
  fs::create_directories(tmp() / "y");
  write_file(tmp() / "x/a:b", "");
  write_file(tmp() / "y/a_b", "");
  const std::string t = tmp().string();

  EXPECT_EQ(error_of({}), "No items were copied");
  // "/" has no last name, and "dir/.." ends in "..", so both fail before any walk.
  EXPECT_EQ(error_of({"/"}), "Unable to read the copied item's name");
  EXPECT_EQ(error_of({tmp() / "dir/.."}), "Unable to read the copied item's name");
  EXPECT_EQ(error_of({tmp() / "link"}), "Symbolic links are not supported: " + t + "/link");
  // The pipe sits two levels inside the second copied path, yet the whole build fails, even though
  // "file" was already walked.
  EXPECT_EQ(error_of({tmp() / "file", tmp() / "dir"}),
            "Special files are not supported: " + t + "/dir/sub/pipe");
  // "README" sorts before "Readme", so it is walked first, and "Readme" is the one reported.
  EXPECT_EQ(error_of({tmp() / "case"}), "Copied items contain duplicate paths: case/Readme");
  // "a:b" is cleaned to "a_b", which then collides with the real "a_b" copied from another
  // directory.
  EXPECT_EQ(error_of({tmp() / "x/a:b", tmp() / "y/a_b"}),
            "Copied items contain duplicate paths: a_b");
  EXPECT_EQ(error_of({tmp() / "file", tmp() / "file"}),
            "Copied items contain duplicate paths: file");
  EXPECT_TRUE(
      error_of({tmp() / "missing"})
          .starts_with("Unable to read copied item: " + t + "/missing: No such file or directory"));
}

TEST_F(OutgoingTest, StopsAtTheEntryLimit) {
  fs::create_directories(tmp() / "two");
  write_file(tmp() / "two/one", "");
  // With max_entries - 2 entries, the directory and its child fill the list exactly. With
  // max_entries - 1, the directory takes the last slot and its child trips the limit.
  for (size_t already : {max_entries - 2, max_entries - 1}) {
    std::vector<OutgoingEntry> entries(already);
    SeenKeys seen;
    const Status walked = walk_copied_path(tmp() / "two", "two", entries, seen);
    if (already + 2 <= max_entries) {
      EXPECT_TRUE(walked);
      EXPECT_EQ(entries.size(), max_entries);
    } else {
      ASSERT_FALSE(walked);
      EXPECT_EQ(walked.error().full_form(), "The directory exceeds the limit of 100000 items");
    }
  }
}

TEST_F(OutgoingTest, FingerprintFollowsChangesOnly) {
  fs::create_directories(tmp() / "Docs");
  write_file(tmp() / "Docs/a", "a");
  const std::vector<fs::path> copied = {tmp() / "Docs"};
  auto fingerprint = [&] { return (*build_outgoing_files(copied))->fingerprint; };
  const uint64_t first = fingerprint();
  // Rebuilding an unchanged tree must give the same value.
  EXPECT_EQ(fingerprint(), first);

  const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 1}};
  ::utimensat(AT_FDCWD, (tmp() / "Docs/a").c_str(), times, 0);
  const uint64_t touched = fingerprint();
  EXPECT_NE(touched, first);
  ::chmod((tmp() / "Docs/a").c_str(), 0600);
  EXPECT_NE(fingerprint(), touched);

  // The same entries reached through another path differ by the copied path alone.
  fs::create_directories(tmp() / "other");
  // The entries still begin at "Docs", so only the hashed root path differs.
  fs::rename(tmp() / "Docs", tmp() / "other/Docs");
  auto moved = build_outgoing_files(std::vector<fs::path>{tmp() / "other/Docs"});
  ASSERT_TRUE(moved);
  EXPECT_NE((*moved)->fingerprint, touched);
}

TEST_F(OutgoingTest, RecognisesTheOwnCache) {
  const std::string user = std::to_string(::geteuid());
  for (const std::string& dir :
       std::vector<std::string>{"quillet-sync-" + user + "/t/contents", "quillet-sync/x",
                                "quillet-sync-" + user + "0", "elsewhere"}) {
    fs::create_directories(tmp() / dir);
    write_file(tmp() / dir / "f", "");
  }
  write_file(tmp() / "g", "");
  fs::create_directory_symlink(tmp() / ("quillet-sync-" + user + "/t"), tmp() / "elsewhere/via");
  struct Case {
    fs::path copied;
    bool own;
  };
  // The expected results treat `tmp()` as the temporary directory. The cases cover: inside the
  // per-user cache; inside the shared "quillet-sync" directory; a sibling whose name merely starts
  // with the cache name, which is not inside since comparison is by whole components; an unrelated
  // directory; and a symlink resolving into the cache. Each case is copied after "g", so one
  // matching path is enough.
  const std::vector<Case> cases = {
      {tmp() / ("quillet-sync-" + user + "/t/contents/f"), true},
      {tmp() / "quillet-sync/x/f", true},
      {tmp() / ("quillet-sync-" + user + "0/f"), false},
      {tmp() / "elsewhere/f", false},
      {tmp() / "elsewhere/via/contents/f", true},  // resolves into the cache
  };
  for (const Case& c : cases) {
    auto built = build_outgoing_files(std::vector<fs::path>{tmp() / "g", c.copied});
    ASSERT_TRUE(built) << built.error().full_form();
    EXPECT_EQ((*built)->in_own_cache, c.own) << c.copied;
  }
}

}  // namespace
}  // namespace quillet::files
