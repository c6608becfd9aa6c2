/*
 * Tests the receiving side of a file transfer. begin_receive checks a manifest and prepares a
 * private transfer directory, write_chunk fills each file, finish_file seals it, and
 * verify_and_publish hands the finished tree over. The StagingTest fixture starts every transfer
 * under one fixed owner and label, then inspects the cache root directly. Tests that need a small
 * disk or no permission override run their body in a forked child through run_on_tmpfs or
 * run_without_override, which return a text or an exit status to the parent. Several of these
 * tests skip unless run as root.
 */
#include "files/staging.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <openssl/sha.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <regex>
#include <set>

#include "files/cache.hpp"
#include "files/outgoing.hpp"
#include "files/test_cache.hpp"

namespace quillet::files {
namespace {

namespace fs = std::filesystem;
using wire::EntryKind;
using wire::TransferEntry;

constexpr EntryKind kFile = EntryKind::File;
constexpr EntryKind kDir = EntryKind::Directory;

// Builds one manifest entry; a missing mode means none was sent, and the publish test shows that
// such a file keeps the mode it was created with.
TransferEntry E(std::string path, EntryKind kind, uint64_t size,
                std::optional<uint32_t> mode = std::nullopt) {
  return {std::move(path), kind, size, mode};
}

// Views the characters of `text` as bytes without copying; the span stays valid only as long as
// `text` does.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Computes the digest that finish_file compares against, using OpenSSL's one-shot SHA256.
wire::Sha256 sha256_of(std::string_view data) {
  wire::Sha256 out;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

// Returns the permission and special bits of `path` itself, not of a link target, since lstat is
// used; a failed lstat leaves `info` zeroed and yields 0.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Every begin call uses the owner "id-1" and the label "abc-7", so each transfer directory name
// starts with "abc-7-id-1-".
class StagingTest : public testing::CacheTest {
 protected:
  // `keep` lists paths that begin_receive must leave in place even when it needs room, as the
  // clipboard test shows.
  Result<StagedTransfer> begin(std::vector<TransferEntry> entries,
                               std::vector<fs::path> keep = {}) {
    return begin_receive("id-1", "abc-7", std::move(entries), keep);
  }
  // The names in the cache root besides its ".lock".
  std::set<std::string> transfer_dirs() const {
    std::set<std::string> out;
    // A cache root that has not been created yet counts as holding no transfers.
    if (!fs::exists(cache_root())) return out;
    for (const auto& item : fs::directory_iterator(cache_root())) {
      if (item.path().filename() != ".lock") out.insert(item.path().filename().string());
    }
    return out;
  }
  // Returns "begun" on success and otherwise the error's full text, so refused manifests can be
  // compared as plain strings.
  std::string error_of(std::vector<TransferEntry> entries) {
    auto staged = begin(std::move(entries));
    return staged ? "begun" : staged.error().full_form();
  }
};

TEST_F(StagingTest, RefusesHostileOrOversizedManifests) {
  struct Case {
    std::vector<TransferEntry> entries;
    std::string error;
  };
  const std::string invalid = "The transfer path contains an invalid component: ";
  // Each manifest is refused for exactly one reason. Paths with "..", a leading slash, an empty or
  // "." component, or backslash separators are invalid. "a/b" against "A/B", "a:b" against "a_b"
  // and the two differing byte spellings all collide as duplicates, and the later entry is the one
  // named. 17'179'869'184 is 2^34: two such files make exactly 32 GiB, so one more byte exceeds
  // the limit, while UINT64_MAX plus 1 overflows. 100'001 entries is one past the item limit.
  const std::vector<Case> cases = {
      {{}, "The transfer manifest is empty"},
      {{E("../x", kFile, 1)}, invalid + "../x"},
      {{E("/x", kFile, 1)}, invalid + "/x"},
      {{E("a//b", kFile, 1)}, invalid + "a//b"},
      {{E("a/./b", kFile, 1)}, invalid + "a/./b"},
      {{E("a\\..\\..\\x", kFile, 1)}, invalid + "a\\..\\..\\x"},
      {{E("a", kDir, 0), E("a/b", kFile, 1), E("A/B", kFile, 1)},
       "The transfer manifest contains duplicate paths: A/B"},
      {{E("a:b", kFile, 1), E("a_b", kFile, 1)},
       "The transfer manifest contains duplicate paths: a_b"},
      {{E("\xc3\x84", kFile, 1), E("\xc3\xa4", kFile, 1)},
       "The transfer manifest contains duplicate paths: \xc3\xa4"},
      {{E("a", kFile, 1), E("a/b", kFile, 1)},
       "A file cannot be a parent directory in the transfer manifest: a/b"},
      {{E("A", kFile, 1), E("a/b/c", kFile, 1)},
       "A file cannot be a parent directory in the transfer manifest: a/b/c"},
      {{E("d", kDir, 5)}, "Directory size must be zero: d"},
      {{E("x/y", kFile, 1), E("x/z", kDir, 0)}, "The transfer manifest has no root paths"},
      {{E("a", kFile, 17'179'869'184ULL), E("b", kFile, 17'179'869'185ULL)},
       "The transfer exceeds the total file size limit"},
      {{E("a", kFile, UINT64_MAX), E("b", kFile, 1)}, "Transfer manifest file size overflow"},
      {std::vector<TransferEntry>(100'001, E("a", kFile, 0)),
       "The transfer manifest exceeds the item limit"},
  };
  // Every refusal must leave no transfer directory behind in the cache root.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.entries), c.error);
    EXPECT_TRUE(transfer_dirs().empty()) << c.error;
  }
  // No refused path may have created anything outside the cache, such as an x in tmp().
  EXPECT_FALSE(fs::exists(tmp() / "x"));
  // tmp() may hold nothing but the cache root, and not even that if no case created it.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp()), {}), fs::exists(cache_root()) ? 1 : 0);
}

// Runs `body` in a child process whose `where` is a fresh tmpfs of `size` in a private mount
// namespace; returns what `body` returned, or a text naming the set-up step that failed.
std::string run_on_tmpfs(const fs::path& where, const std::string& size,
                         const std::function<std::string()>& body) {
  // The child reports through this pipe, since its result cannot be returned across the fork.
  std::array<int, 2> pipe{};
  if (::pipe(pipe.data()) != 0) return "pipe failed";
  const pid_t child = ::fork();
  // In the child, unshare gives it its own mount table, and remounting "/" recursively private
  // keeps the tmpfs from propagating back, so the parent never sees it at `where`.
  if (child == 0) {
    ::close(pipe[0]);
    std::string out;
    if (::unshare(CLONE_NEWNS) != 0) {
      out = "unshare failed";
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               ::mount("tmpfs", where.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      out = "mount failed";
    } else {
      // `body` runs only after both mounts succeed, so it sees an empty tmpfs at `where`; the
      // child then writes its text and leaves by _exit, skipping atexit handlers and static
      // destructors inherited from the test process.
      out = body();
    }
    (void)!::write(pipe[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipe[1]);
  std::string out;
  char buffer[4096];
  // The parent has already closed its own write end, so read returns 0 once the child exits and
  // closes the other end; without that close this loop would never end.
  for (ssize_t got; (got = ::read(pipe[0], buffer, sizeof buffer)) > 0;) out.append(buffer, got);
  ::close(pipe[0]);
  ::waitpid(child, nullptr, 0);
  return out;
}

TEST_F(StagingTest, AcceptsTheLimitsThemselves) {
  // The whole check is one closure, so it can run either inside the tmpfs child or directly in the
  // test process.
  const auto limits = [&]() -> std::string {
    std::vector<TransferEntry> many;
    // 100'000 top-level empty files sit exactly at the item limit; each is also a root, so both
    // counts must equal 100'000.
    for (int i = 0; i < 100'000; ++i) many.push_back(E("f" + std::to_string(i), kFile, 0));
    auto staged = begin(std::move(many));
    if (!staged) return staged.error().full_form();
    if (staged->files.size() != 100'000u || staged->roots.size() != 100'000u) return "counts";
    // Two 16 GiB files total 34'359'738'368 bytes, exactly the 32 GiB limit, which .size must
    // record as that decimal text.
    auto big = begin({E("a", kFile, 17'179'869'184ULL), E("b", kFile, 17'179'869'184ULL)});
    if (!big) return big.error().full_form();
    return testing::read_file(big->transfer_dir / ".size");
  };
  // tmpfs takes memory only for what is written: room enough, whatever the machine's disk holds.
  // Without the right to mount one, the test's own disk must have the room.
  const std::string outcome = ::geteuid() == 0 ? run_on_tmpfs(tmp(), "40g", limits) : limits();
  // A machine without that much room gives a free-space refusal, which says nothing about the
  // limits, so the test is skipped rather than failed.
  if (outcome.starts_with("Not enough free space")) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "34359738368");
}

TEST(FreeSpace, WantsTheDeclaredSizePlusTheMargin) {
  // The error text is compared in English, so the language is fixed first.
  i18n::set_language("en");
  struct Case {
    uint64_t needed;
    uint64_t available;
    bool fits;
  };
  // A transfer fits only when available is at least needed plus free_space_margin. With needed at
  // UINT64_MAX that sum would wrap, and the case expects a refusal; UINT64_MAX minus the margin,
  // plus the margin, is exactly UINT64_MAX, which fits.
  const Case cases[] = {
      {0, free_space_margin, true},           {0, free_space_margin - 1, false},
      {1000, 1000 + free_space_margin, true}, {1000, 999 + free_space_margin, false},
      {UINT64_MAX, UINT64_MAX, false},        {UINT64_MAX - free_space_margin, UINT64_MAX, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(require_free_space(c.needed, c.available, "/c").has_value(), c.fits)
        << c.needed << " in " << c.available;
  }
  // Sizes are printed in decimal megabytes: 200'000'000 bytes is "200 MB" and 3'000'000 bytes is
  // "3 MB".
  EXPECT_EQ(require_free_space(200'000'000, 3'000'000, "/c").error().full_form(),
            "Not enough free space to receive the files: 200 MB needed, 3 MB free in /c");
}

TEST_F(StagingTest, RefusesATransferThatTheDiskCannotHoldBeforeWritingAnything) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  // A 4m tmpfs holds 4'194'304 bytes, shown as "4.19 MB"; the 8'000'000-byte file, shown as "8
  // MB", cannot fit even without the margin.
  const std::string outcome = run_on_tmpfs(tmp(), "4m", [&]() -> std::string {
    auto big = begin({E("d", kDir, 0), E("d/big", kFile, 8'000'000)});
    if (big) return "the big transfer was begun";
    std::string out = big.error().full_form();
    // The refusal must come before any transfer directory is created.
    if (!transfer_dirs().empty()) out += " | a transfer directory was left";
    // A two-byte transfer must still be fully receivable afterwards, showing that the refusal left
    // the cache usable.
    auto small = begin({E("small", kFile, 2)});
    if (!small) return out + " | small: " + small.error().full_form();
    if (!write_chunk(*small, 0, 0, bytes_of("ok")) || !finish_file(*small, 0, sha256_of("ok"))) {
      return out + " | small: not written";
    }
    // When everything else succeeds, only the big transfer's error comes back; any further failure
    // is appended after " | ".
    return verify_and_publish(*std::move(small)) ? out : out + " | small: not published";
  });
  EXPECT_EQ(outcome, "Not enough free space to receive the files: 8 MB needed, 4.19 MB free in " +
                         cache_root().string());
}

// A folder received earlier takes room that a new one needs once the clipboard has moved on;
// while the clipboard still holds it, the new one is refused instead.
TEST_F(StagingTest, ACompleteTransferOffTheClipboardMakesRoomForTheNextOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  // Receives `size` bytes in one file below a folder; the folder's path in the cache.
  const auto receive = [&](const std::string& id, size_t size) -> Result<fs::path> {
    // Each call uses its own owner id, so the two transfers get separate directories.
    auto staged =
        begin_receive(id, "abc-7", {E("folder", kDir, 0), E("folder/f", kFile, size)}, {});
    if (!staged) return fail(std::move(staged.error()));
    const std::string data = testing::pattern(size);
    // Data goes in 1'048'576-byte pieces, the largest chunk that write_chunk accepts, as
    // ChecksEveryChunkAndFileEnd shows.
    for (size_t at = 0; at < size; at += 1'048'576) {
      const auto piece = bytes_of(data).subspan(at, std::min<size_t>(1'048'576, size - at));
      if (Status written = write_chunk(*staged, 0, at, piece); !written)
        return fail(written.error());
    }
    if (Status done = finish_file(*staged, 0, sha256_of(data)); !done) return fail(done.error());
    auto published = verify_and_publish(*std::move(staged));
    if (!published) return fail(std::move(published.error()));
    return published->roots.front();  // the published transfer is released here
  };
  // Each run gets a fresh 10m tmpfs of 10'485'760 bytes. After the first 6'000'000 bytes there is
  // too little left for another 5'000'000 plus the margin, unless begin_receive deletes the first
  // transfer.
  const auto outcome = [&](bool still_on_clipboard) {
    return run_on_tmpfs(tmp(), "10m", [&]() -> std::string {
      auto first = receive("first", 6'000'000);
      if (!first) return "first: " + first.error().full_form();
      std::vector<fs::path> keep;
      // Listing the first folder in `keep` forbids begin_receive from deleting it.
      if (still_on_clipboard) keep.push_back(*first);
      auto second = begin_receive("second", "abc-7", {E("g", kFile, 5'000'000)}, keep);
      const std::string out = second ? "second begun" : second.error().full_form();
      // The report records both whether the second transfer began and whether the first survived.
      return out + (fs::exists(*first) ? "; first kept" : "; first gone");
    });
  };
  EXPECT_EQ(outcome(false), "second begun; first gone");
  const std::string kept = outcome(true);
  // Only the start of the kept message is fixed, since the free amount left on the tmpfs is not
  // predicted here.
  EXPECT_TRUE(kept.starts_with("Not enough free space to receive the files: 5 MB needed") &&
              kept.ends_with("; first kept"))
      << kept;
}

TEST_F(StagingTest, CreatesTheTransferDirectory) {
  // x/y has an unlisted parent x, so it is not a root, while top is; only file sizes count toward
  // .size.
  auto staged = begin({E("x/y", kFile, 3), E("top", kDir, 0), E("top/sub", kDir, 0)});
  ASSERT_TRUE(staged) << staged.error().full_form();
  const fs::path dir = staged->transfer_dir;
  EXPECT_EQ(dir.parent_path(), cache_root());
  // The directory name is the label "abc-7", then the owner "id-1", then a 16-hex-digit part and a
  // 32-hex-digit part, in the same form transfer_directory_name produces.
  EXPECT_TRUE(std::regex_match(dir.filename().string(),
                               std::regex("abc-7-id-1-[0-9a-f]{16}-[0-9a-f]{32}")));
  // The root, the transfer directory and .parts are private to the owner, and the lock file is
  // read-write for the owner alone.
  EXPECT_EQ(mode_of(cache_root()), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / ".lock"), 0600u);
  EXPECT_EQ(mode_of(dir / ".parts"), 0700u);
  EXPECT_EQ(testing::read_file(dir / ".size"), "3");
  EXPECT_TRUE(fs::is_directory(dir / "contents/x"));  // a parent the manifest does not list
  EXPECT_TRUE(fs::is_directory(dir / "contents/top/sub"));
  // An unfinished file is not yet in contents; RefusesDataForACompleteFile shows that a file
  // appears there only after finish_file.
  EXPECT_FALSE(fs::exists(dir / "contents/x/y"));
  EXPECT_EQ(staged->roots, std::vector<fs::path>{dir / "contents/top"});
  // The summary counts only listed folders, top and top/sub, and not the implied x.
  EXPECT_EQ(incoming_summary(*staged), "1 files, 2 folders (3 B)");

  { StagedTransfer dropped = *std::move(staged); }
  // Destroying an unpublished StagedTransfer removes its whole directory, while the root's shared
  // .lock stays.
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(cache_root() / ".lock"));
}

TEST_F(StagingTest, NamesDirectoriesAfterTheirOwner) {
  // The expected labels show which characters are kept and which become underscores, and that a
  // label is cut to 64 characters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ab/\xc3\xa9-1", "ab__-1"},
      {"a b.c", "a_b_c"},
      {std::string(70, 'x'), std::string(64, 'x')},
  };
  for (const auto& [text, label] : cases) {
    auto first = transfer_directory_name(text);
    auto second = transfer_directory_name(text);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(std::regex_match(*first, std::regex(label + "-[0-9a-f]{16}-[0-9a-f]{32}")))
        << *first;
    // label.size() + 18 covers the label, a dash, the 16 hex digits and the next dash. That prefix
    // is the same for the same text, while the 32 random digits differ.
    EXPECT_EQ(first->substr(0, label.size() + 18), second->substr(0, label.size() + 18));
    EXPECT_NE(*first, *second);  // random part
  }
  // "a/b" and "a_b" share the label "a_b", yet their first 20 characters (3 + 1 + 16) still
  // differ, because the 16 digits depend on the text itself.
  EXPECT_NE(transfer_directory_name("a/b")->substr(0, 20),
            transfer_directory_name("a_b")->substr(0, 20));  // the hash tells them apart
}

TEST_F(StagingTest, ChecksEveryChunkAndFileEnd) {
  // Only files take indexes: d/f is 0 and e is 1, so index 2 is out of range.
  auto staged = begin({E("d", kDir, 0), E("d/f", kFile, 10), E("e", kFile, 0)});
  ASSERT_TRUE(staged);
  StagedTransfer& s = *staged;
  auto chunk = [&](uint32_t index, uint64_t offset, std::string_view data) {
    const Status written = write_chunk(s, index, offset, bytes_of(data));
    return written ? std::string("ok") : written.error().full_form();
  };
  auto end = [&](uint32_t index, std::string_view content) {
    const Status finished = finish_file(s, index, sha256_of(content));
    return finished ? std::string("ok") : finished.error().full_form();
  };
  // This is one byte past the 1'048'576-byte chunk maximum; an empty chunk is refused as well.
  const std::string too_big(1'048'577, 'x');
  EXPECT_EQ(chunk(0, 0, ""), "Invalid received file chunk size");
  EXPECT_EQ(chunk(0, 0, too_big), "Invalid received file chunk size");
  EXPECT_EQ(chunk(2, 0, "x"), "Invalid file chunk index");
  // Offsets must continue exactly where the file's data so far ends, starting at 0.
  EXPECT_EQ(chunk(0, 3, "x"), "Nonsequential file chunk offset: expected 0, received 3");
  // Eleven bytes against a declared size of 10 are refused without being counted, so the next
  // chunk at offset 0 is still accepted.
  EXPECT_EQ(chunk(0, 0, "0123456789X"), "The received file exceeds its declared size");
  EXPECT_EQ(chunk(0, 0, "01234"), "ok");
  EXPECT_EQ(chunk(0, 0, "01234"), "Nonsequential file chunk offset: expected 5, received 0");
  // A file end after only 5 of 10 bytes is refused, yet further chunks are still accepted.
  EXPECT_EQ(end(0, "01234"), "File size mismatch: expected 10, received 5");
  EXPECT_EQ(chunk(0, 5, "56789"), "ok");
  // The digest covers different content, so the mismatch is reported even though the size now
  // matches.
  EXPECT_EQ(end(0, "0123456780"), "SHA-256 checksum mismatch");
  EXPECT_EQ(end(2, ""), "Invalid completed file index");

  // File 0 failed its checksum and file 1 was never finished, so publishing refuses and the
  // transfer directory is removed.
  auto early = verify_and_publish(std::move(s));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().full_form(), "Some files have not completed verification");
  EXPECT_TRUE(transfer_dirs().empty());
}

TEST_F(StagingTest, RefusesDataForACompleteFile) {
  auto staged = begin({E("f", kFile, 2), E("empty", kFile, 0)});
  ASSERT_TRUE(staged);
  ASSERT_TRUE(write_chunk(*staged, 0, 0, bytes_of("ab")));
  // A file that has received no data has no temporary file.
  EXPECT_FALSE(fs::exists(staged->files[1].temp_path));
  ASSERT_TRUE(finish_file(*staged, 0, sha256_of("ab")));
  ASSERT_TRUE(finish_file(*staged, 1, sha256_of("")));  // its temporary file appears only now
  // A second file end for a finished file is refused, and so is any further chunk.
  EXPECT_EQ(finish_file(*staged, 0, sha256_of("ab")).error().full_form(),
            "The file is already complete");
  EXPECT_EQ(write_chunk(*staged, 0, 2, bytes_of("c")).error().full_form(),
            "The file is already complete and cannot accept more data");
  // After finishing, the data is in contents and nothing is left under parts_dir.
  EXPECT_EQ(testing::read_file(staged->transfer_dir / "contents/f"), "ab");
  EXPECT_TRUE(fs::is_empty(staged->parts_dir));
}

TEST_F(StagingTest, PublishesWithModesRestoredAndKeepsTheDirectory) {
  // File indexes follow manifest order over files only: ro/f is 0, ro/sub/g is 1, plain is 2 and
  // suid is 3.
  auto staged =
      begin({E("ro", kDir, 0, 0555), E("ro/f", kFile, 3, 0640), E("ro/sub", kDir, 0, 0700),
             E("ro/sub/g", kFile, 0, 0400), E("plain", kFile, 1), E("suid", kFile, 0, 04755),
             E("shared", kDir, 0, 01777), E("sgid", kDir, 0, 02770)});
  ASSERT_TRUE(staged);
  ASSERT_TRUE(write_chunk(*staged, 0, 0, bytes_of("abc")));
  ASSERT_TRUE(finish_file(*staged, 0, sha256_of("abc")));
  ASSERT_TRUE(finish_file(*staged, 1, sha256_of("")));
  ASSERT_TRUE(write_chunk(*staged, 2, 0, bytes_of("p")));
  ASSERT_TRUE(finish_file(*staged, 2, sha256_of("p")));
  ASSERT_TRUE(finish_file(*staged, 3, sha256_of("")));
  const fs::path dir = staged->transfer_dir;
  // plain has no mode in the manifest, so its mode is captured now to show that publishing leaves
  // it alone.
  const mode_t plain_mode = mode_of(dir / "contents/plain");

  auto published = verify_and_publish(*std::move(staged));
  ASSERT_TRUE(published) << published.error().full_form();
  EXPECT_EQ(published->transfer_dir, dir);
  // Roots keep manifest order and include only top-level entries.
  EXPECT_EQ(published->roots, (std::vector<fs::path>{dir / "contents/ro", dir / "contents/plain",
                                                     dir / "contents/suid", dir / "contents/shared",
                                                     dir / "contents/sgid"}));
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(dir)) names.insert(item.path().filename());
  // After publishing, .parts is gone and .complete has been added, next to .lock, .size and
  // contents.
  EXPECT_EQ(names, (std::set<std::string>{".lock", ".size", "contents", ".complete"}));
  EXPECT_EQ(mode_of(dir / "contents/ro"), 0555u);
  EXPECT_EQ(mode_of(dir / "contents/ro/f"), 0640u);
  EXPECT_EQ(mode_of(dir / "contents/ro/sub/g"), 0400u);
  EXPECT_EQ(mode_of(dir / "contents/plain"), plain_mode);  // no mode sent: left as created
  // The special bits never arrive: no set-user-id program planted in the cache.
  EXPECT_EQ(mode_of(dir / "contents/suid"), 0755u);
  // The sticky and set-group-id bits of directories are dropped the same way: 01777 becomes 0777
  // and 02770 becomes 0770.
  EXPECT_EQ(mode_of(dir / "contents/shared"), 0777u);
  EXPECT_EQ(mode_of(dir / "contents/sgid"), 0770u);
  EXPECT_EQ(testing::read_file(dir / "contents/ro/f"), "abc");

  { PublishedTransfer released = *std::move(published); }
  EXPECT_TRUE(fs::exists(dir / "contents/ro/f"));  // the clipboard points here
}

TEST_F(StagingTest, FinishingAPublishedReceiveRemovesItEvenWhenReadOnly) {
  // Both the folder and its file are read-only, so deleting the transfer needs write access
  // restored first.
  auto staged = begin({E("ro", kDir, 0, 0555), E("ro/f", kFile, 1, 0444)});
  ASSERT_TRUE(staged);
  ASSERT_TRUE(write_chunk(*staged, 0, 0, bytes_of("x")));
  ASSERT_TRUE(finish_file(*staged, 0, sha256_of("x")));
  auto published = verify_and_publish(*std::move(staged));
  ASSERT_TRUE(published);
  // finish_published_receive must delete the transfer despite the 0555 folder.
  finish_published_receive(*std::move(published));
  EXPECT_TRUE(transfer_dirs().empty());
}

// Runs `body` in a child process without the capabilities that let root ignore permission
// bits; returns the child's exit status.
int run_without_override(const std::function<int()>& body) {
  // The capabilities are dropped in a separate process, so the test process keeps its own.
  const pid_t child = ::fork();
  if (child == 0) {
    // Version 3 takes two data words; all-zero effective, permitted and inheritable sets drop
    // every capability of the calling thread, including the one that overrides file permission
    // bits.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    // Exit code 90 marks a failed capset, distinct from the codes `body` returns.
    if (::syscall(SYS_capset, &header, none) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by a signal yields -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(StagingTest, RemoveTreeGivesTheOwnerAccessBackWhenRefused) {
  fs::create_directories(tmp() / "t/a/b");
  testing::write_file(tmp() / "t/a/b/f", "x", 0400);
  // Once the two chmods run, a is 0555 and b is 0500, so neither lets its entries be removed until
  // remove_tree gives write access back.
  testing::write_file(tmp() / "t/a/g", "x");
  ::chmod((tmp() / "t/a/b").c_str(), 0500);
  ::chmod((tmp() / "t/a").c_str(), 0555);
  // Status 1 means the unlink was not refused as expected, and 2 means remove_tree failed.
  const int status = run_without_override([&] {
    if (::unlink((tmp() / "t/a/g").c_str()) == 0 || errno != EACCES) return 1;  // really refused
    return remove_tree(tmp() / "t") ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(tmp() / "t"));
}

TEST_F(StagingTest, RequiresAPrivateCacheRoot) {
  const fs::path root = cache_root();
  // Each case puts something other than a private directory of the current user at the root: a
  // directory open to others, a symbolic link even to a private directory, or a plain file.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"group and others may read",
       [&] {
         fs::create_directory(root);
         ::chmod(root.c_str(), 0755);
       }},
      {"a symbolic link to a private directory",
       [&] {
         fs::create_directory(tmp() / "real");
         ::chmod((tmp() / "real").c_str(), 0700);
         fs::create_directory_symlink(tmp() / "real", root);
       }},
      {"a file", [&] { testing::write_file(root, "", 0600); }},
  };
  for (const auto& [name, prepare] : cases) {
    SCOPED_TRACE(name);
    // Each case starts from an empty root path.
    fs::remove_all(root);
    prepare();
    auto staged = begin({E("f", kFile, 1)});
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().full_form(),
              "File cache must be a private directory owned by the current user: " + root.string());
  }
  fs::remove_all(root);
  ASSERT_TRUE(begin({E("f", kFile, 1)}));  // a missing root is simply created
}

TEST_F(StagingTest, RefusesACacheRootOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the root to another user needs root";
  const fs::path root = cache_root();
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  // The directory is private, but its owner is a different uid, which begin_receive must refuse
  // like the other cases.
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  auto staged = begin({E("f", kFile, 1)});
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().full_form(),
            "File cache must be a private directory owned by the current user: " + root.string());
}

}  // namespace
}  // namespace quillet::files
