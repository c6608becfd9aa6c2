/*
 * Tests cache cleanup. The fixture builds transfer directories under a fresh private cache root
 * with a chosen completion time and declared size, LockHolder holds a directory's ".lock" from a
 * forked process, and each test checks which entries collect_garbage, begin_receive or clean_cache
 * leave behind. Table-driven tests check removals_needed and parse_size_text on their own. kNow
 * fixes the clock, so every age is exact.
 */
#include "files/cleanup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>

#include "files/staging.hpp"
#include "files/test_cache.hpp"

namespace quillet::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::write_file;

constexpr uint64_t GiB = 1ULL << 30;
// A fixed instant given as seconds since the epoch; the ages built by make are measured from it.
const auto kNow = std::chrono::system_clock::time_point(2'000'000'000s);

void set_mtime(const fs::path& path, std::chrono::system_clock::time_point when) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  // UTIME_OMIT leaves the access time; the modification time is split into seconds and
  // nanoseconds, and AT_SYMLINK_NOFOLLOW stamps a link itself.
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(nanos.count() / 1'000'000'000),
                              static_cast<long>(nanos.count() % 1'000'000'000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Holds a transfer directory's ".lock" from another process until dropped.
class LockHolder {
 public:
  // The child opens the file itself, so its lock belongs to another open file description; it
  // reports 'y' on the ready pipe once flock succeeds, then blocks on the release pipe, and the
  // constructor returns only after reading that report.
  explicit LockHolder(const fs::path& lock) {
    const std::string path = lock.string();
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(path.c_str(), O_RDWR);
      char c = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    ::close(ready[0]);
    release_ = release[1];
  }
  // Closing the release end gives the child end of file, so it exits and its lock goes; waitpid
  // waits for that before the test goes on.
  ~LockHolder() {
    ::close(release_);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

class CleanupTest : public testing::CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    // Mode 0700 so ensure_private_directory accepts the root.
    ASSERT_EQ(::mkdir(cache_root().c_str(), 0700), 0);
  }
  // A transfer directory as a receive leaves it; `completed` marks it complete at that time.
  fs::path make(const std::string& name,
                std::optional<std::chrono::system_clock::time_point> completed,
                std::optional<std::string> size = "1") {
    const fs::path dir = cache_root() / name;
    fs::create_directories(dir / "contents");
    write_file(dir / "contents/file", "data");
    write_file(dir / ".lock", "", 0600);
    if (size) write_file(dir / ".size", *size, 0600);
    if (completed) {
      write_file(dir / ".complete", "", 0600);
      set_mtime(dir / ".complete", *completed);
    }
    // Set last, since writing the files inside changes the directory's mtime; an hour old, so a
    // leftover is recent and never aged.
    set_mtime(dir, kNow - 1h);
    return dir;
  }
  std::set<std::string> left() const {
    std::set<std::string> out;
    for (const auto& item : fs::directory_iterator(cache_root())) {
      out.insert(item.path().filename().string());
    }
    return out;
  }
  Status collect(uint64_t incoming, std::vector<fs::path> keep = {}) {
    // No free-space measurement here: only leftovers, age and the cap act.
    return collect_garbage(cache_root(), keep, incoming, kNow);
  }
};

TEST_F(CleanupTest, RemovesLeftoversAndAgedTransfersButNothingInUse) {
  const auto day = 24h;
  // 6 days 23 hours is under the 7-day limit and stays; exactly 7 days is aged and goes.
  make("fresh", kNow - 6 * day - 23h);
  make("aged", kNow - 7 * day);
  const fs::path referenced = make("aged-referenced", kNow - 30 * day);
  const fs::path locked = make("aged-locked", kNow - 30 * day);
  // A completion stamp in the future never ages.
  make("future", kNow + day);
  make("leftover", std::nullopt);
  const fs::path receiving = make("receiving", std::nullopt);
  write_file(cache_root() / ".lock", "", 0600);
  write_file(cache_root() / "stray-file", "");
  fs::create_directory(tmp() / "outside");
  write_file(tmp() / "outside/precious", "keep me");
  // A link to a directory outside the cache is skipped as a non-directory, so nothing behind it is
  // removed.
  fs::create_directory_symlink(tmp() / "outside", cache_root() / "stray-link");

  LockHolder hold_locked(locked / ".lock");
  LockHolder hold_receiving(receiving / ".lock");
  // A file inside the transfer's contents protects its whole directory.
  ASSERT_TRUE(collect(0, {referenced / "contents/file"}));
  EXPECT_EQ(left(), (std::set<std::string>{".lock", "fresh", "aged-referenced", "aged-locked",
                                           "future", "receiving", "stray-file", "stray-link"}));
  EXPECT_EQ(testing::read_file(tmp() / "outside/precious"), "keep me");
}

TEST_F(CleanupTest, TheCacheRootOnTheClipboardProtectsEverything) {
  make("aged", kNow - 30 * 24h);
  make("leftover", std::nullopt);
  // tmp() holds the cache root, so every transfer directory lies under the keep path, the leftover
  // included.
  ASSERT_TRUE(collect(0, {tmp()}));
  EXPECT_EQ(left(), (std::set<std::string>{"aged", "leftover"}));
}

TEST_F(CleanupTest, EvictsTheOldestCompleteTransfersToFitTheCap) {
  make("older", kNow - 72h, std::to_string(40 * GiB));
  make("newer", kNow - 48h, std::to_string(30 * GiB));
  // 40 + 30 + 10 = 80 GiB is over the 64 GiB cap; removing the older 40 GiB leaves 40 GiB, so the
  // newer stays.
  ASSERT_TRUE(collect(10 * GiB));
  EXPECT_EQ(left(), std::set<std::string>{"newer"});
}

TEST_F(CleanupTest, FailsWhenWhatStaysDoesNotFit) {
  const fs::path big = make("big", kNow - 48h, std::to_string(70 * GiB));
  make("small", kNow - 72h, std::to_string(GiB));
  // 70 + 1 + 1 = 72 GiB; big is kept, and removing small still leaves 71 GiB over the cap, so the
  // collection fails.
  const Status collected = collect(GiB, {big});
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().full_form(),
            "The file cache exceeds its 68.72 GB limit; replace the clipboard contents or wait for "
            "active transfers to finish");
  EXPECT_EQ(left(), std::set<std::string>{"big"});  // the candidate went all the same
}

TEST_F(CleanupTest, AnUnreadableSizeCountsAsMoreThanTheCap) {
  make("older", kNow - 72h);
  const fs::path unknown = make("unknown", kNow - 48h, std::nullopt);
  // Without ".size" the directory counts as cap + 1, so the kept one alone stays over the cap,
  // though older is removed.
  EXPECT_FALSE(collect(0, {unknown}));
  EXPECT_EQ(left(), std::set<std::string>{"unknown"});
  make("older", kNow - 72h);
  // Unkept, older goes first and the total is still cap + 1; then unknown goes and the total falls
  // to 0.
  ASSERT_TRUE(collect(0));
  EXPECT_TRUE(left().empty());
}

TEST_F(CleanupTest, NewTransfersMakeRoomOrAreRefused) {
  // Stamped against the current clock rather than kNow, as begin_receive is given no time.
  make("old", std::chrono::system_clock::now() - 72h, std::to_string(40 * GiB));
  {
    auto staged = begin_receive("id", "label", {{"f", wire::EntryKind::File, 30 * GiB, {}}}, {});
    ASSERT_TRUE(staged) << staged.error().full_form();
    // 30 GiB incoming with the 40 GiB old transfer is 70 GiB, over the cap, so old goes; the
    // root's ".lock" and the new transfer directory remain.
    EXPECT_EQ(left(), (std::set<std::string>{".lock", staged->transfer_dir.filename()}));
  }
  const fs::path kept = make("kept", std::chrono::system_clock::now(), std::to_string(70 * GiB));
  // With the 70 GiB transfer kept, 1 GiB more cannot fit under the cap, so the receive is refused.
  auto refused = begin_receive("id", "label", {{"f", wire::EntryKind::File, GiB, {}}}, {{kept}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().full_form().starts_with("The file cache exceeds its 68.72 GB"));
  EXPECT_EQ(left(), (std::set<std::string>{".lock", "kept"}));
}

// On a disk smaller than the cap, a new transfer that does not fit in the free space takes the
// room of complete transfers that nothing uses any more, oldest first; what is on the clipboard,
// locked or still being received stays, and so does everything when even that would not do.
TEST_F(CleanupTest, MakesRoomOnTheDiskWithCompleteTransfersThatNothingUses) {
  constexpr uint64_t MB = 1'000'000;
  struct Case {
    const char* name;
    std::optional<uint64_t> free;  // nothing: the measurement fails
    uint64_t incoming;
    std::set<std::string> gone;
  };
  // Each directory declares 20 MB, and only older, newer and newest are candidates. Room needs
  // incoming plus the 1,048,576-byte margin: for "two go", 25 MB grows to 45 then 65 MB against
  // 51.05 MB; for "not even all of them", 5 + 60 = 65 MB stays short of 71.05 MB, so none go.
  const Case cases[] = {
      {"room enough", 52 * MB, 50 * MB, {}},
      {"the oldest unused one goes", 40 * MB, 50 * MB, {"older"}},
      {"two go", 25 * MB, 50 * MB, {"older", "newer"}},
      {"not even all of them would do", 5 * MB, 70 * MB, {}},
      {"free space unknown", std::nullopt, 50 * MB, {}},
  };
  const std::set<std::string> all = {"on-clipboard", "locked", "receiving",
                                     "older",        "newer",  "newest"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache_root());
    ASSERT_EQ(::mkdir(cache_root().c_str(), 0700), 0);
    std::map<std::string, uint64_t> sizes;
    const auto made = [&](const std::string& name,
                          std::optional<std::chrono::system_clock::time_point> completed) {
      sizes[name] = 20 * MB;
      return make(name, completed, std::to_string(20 * MB));
    };
    const fs::path on_clipboard = made("on-clipboard", kNow - 120h);
    const fs::path locked = made("locked", kNow - 96h);
    const fs::path receiving = made("receiving", std::nullopt);
    made("older", kNow - 72h);
    made("newer", kNow - 48h);
    made("newest", kNow - 24h);
    LockHolder hold_locked(locked / ".lock");
    LockHolder hold_receiving(receiving / ".lock");
    // Each removal frees what its directory declares.
    const FreeSpace free_space = [&]() -> Result<uint64_t> {
      if (!c.free) return fail(Error::message("statvfs failed"));
      uint64_t free = *c.free;
      // A directory no longer on disk adds its declared size back to the free space.
      for (const auto& [name, size] : sizes) free += fs::exists(cache_root() / name) ? 0 : size;
      return free;
    };
    const std::vector<fs::path> keep = {on_clipboard / "contents/file"};
    // Each case succeeds: the six directories stay far below the cap, which alone decides the
    // status.
    ASSERT_TRUE(collect_garbage(cache_root(), keep, c.incoming, kNow, free_space));
    std::set<std::string> expected = all;
    for (const auto& name : c.gone) expected.erase(name);
    EXPECT_EQ(left(), expected);
  }
}

TEST(RoomForATransfer, TheFewestOldestCandidatesGo) {
  constexpr uint64_t MiB = 1 << 20;
  constexpr uint64_t GiB = MiB << 10;
  struct Case {
    const char* name;
    std::vector<uint64_t> sizes;  // oldest first
    uint64_t others;              // what stays in the cache whatever happens
    uint64_t incoming;
    std::optional<uint64_t> available;
    size_t removals;
  };
  // For "room to the byte", 10 MiB plus the 1 MiB margin needs 11 MiB, reached exactly by the
  // single removal; in "the cap cannot be met", 72 GiB drops to 71, room never comes, so the cap's
  // count of 1 stands.
  const Case cases[] = {
      {"room enough", {60 * MiB}, 0, 50 * MiB, 51 * MiB, 0},
      {"one byte short", {60 * MiB}, 0, 50 * MiB, 51 * MiB - 1, 1},
      {"the oldest makes room", {60 * MiB, 30 * MiB}, 0, 50 * MiB, 40 * MiB, 1},
      {"two are needed", {10 * MiB, 30 * MiB, 5 * MiB}, 0, 50 * MiB, 20 * MiB, 2},
      {"room to the byte", {10 * MiB}, 0, 10 * MiB, MiB, 1},
      {"all would not do", {10 * MiB, 20 * MiB}, 0, 50 * MiB, 21 * MiB - 1, 0},
      {"all would just do", {10 * MiB, 20 * MiB}, 0, 50 * MiB, 21 * MiB, 2},
      {"nothing to remove", {}, 0, 50 * MiB, 40 * MiB, 0},
      {"free space unknown: the cap alone", {40 * GiB, 30 * GiB}, 0, 10 * GiB, std::nullopt, 1},
      {"the cap wants more than the room", {40 * GiB, 30 * GiB}, 0, 10 * GiB, 100 * GiB, 1},
      {"the room wants more than the cap", {GiB, GiB, GiB}, 0, 2 * GiB, 0, 3},
      {"the cap cannot be met: all go", {GiB}, 70 * GiB, GiB, 0, 1},
  };
  for (const Case& c : cases) {
    // total holds what stays, the incoming transfer and every candidate, as collect_garbage counts
    // it.
    unsigned __int128 total = c.others + c.incoming;
    for (uint64_t size : c.sizes) total += size;
    EXPECT_EQ(removals_needed(c.sizes, total, c.incoming, c.available), c.removals) << c.name;
  }
}

TEST_F(CleanupTest, PeriodicCleanupNeedsAnExistingRoot) {
  make("leftover", std::nullopt);
  clean_cache({});
  // The leftover goes, and the root's ".lock", made by taking the root lock, stays.
  EXPECT_EQ(left(), std::set<std::string>{".lock"});
  fs::remove_all(cache_root());
  // Once the root is gone, cleanup creates nothing, not even the root.
  clean_cache({});
  EXPECT_FALSE(fs::exists(cache_root()));
}

TEST(SizeText, ParsesOnlyPlainDecimalNumbers) {
  // Twenty bytes is the limit, counted with a leading "+": the 20-byte zero-padded forms pass and
  // the 21-byte one fails.
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"123", 123},
      {"+123", 123},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"00000000000000000123", 123},
      {"+0000000000000000123", 123},
      {"18446744073709551616", std::nullopt},
      {"000000000000000000123", std::nullopt},  // 21 bytes
      {"123\n", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1e3", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_size_text(text), value) << text;
}

}  // namespace
}  // namespace quillet::files
