#include "clipboard/snapshot.hpp"

#include <gtest/gtest.h>

#include "clipboard/memory.hpp"
#include "files/test_cache.hpp"

namespace quillet::clipboard {
namespace {

using namespace std::chrono_literals;
using Paths = std::vector<std::filesystem::path>;

// A clipboard offering several kinds at once, as real ones do.
class OfferingClipboard : public Clipboard {
 public:
  std::optional<Paths> files;
  std::optional<RgbaImage> image;
  std::optional<std::string> text;

  Result<std::optional<Paths>> read_files() override { return files; }
  Result<std::optional<RgbaImage>> read_image() override { return image; }
  Result<std::optional<std::string>> read_text() override { return text; }
  Status write_text(std::string) override { return {}; }
  Status write_image(RgbaImage) override { return {}; }
  Status write_files(Paths) override { return {}; }
};

class SnapshotTest : public files::testing::CacheTest {
 protected:
  Result<std::optional<ClipboardSnapshot>> capture(std::chrono::seconds after = 0s) {
    return read_clipboard_snapshot(clipboard_, cache_, t0_ + after);
  }
  OfferingClipboard clipboard_;
  CaptureCache cache_;
  const std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
};

TEST_F(SnapshotTest, FilesComeBeforeImagesAndImagesBeforeText) {
  files::testing::write_file(tmp() / "a.txt", "a");
  clipboard_.text = "text";
  clipboard_.image = RgbaImage{1, 1, {1, 2, 3, 4}};
  clipboard_.files = Paths{tmp() / "a.txt"};
  ASSERT_TRUE(std::holds_alternative<files::SharedOutgoingFiles>(**capture()));
  clipboard_.files.reset();
  ASSERT_TRUE(std::holds_alternative<image::EncodedImage>(**capture()));
  clipboard_.image.reset();
  EXPECT_EQ(*std::get<SharedText>(**capture()), "text");
  clipboard_.text = "";
  const auto empty = capture();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
}

TEST_F(SnapshotTest, AWalkedFileListIsReusedForFiveSeconds) {
  const auto file = tmp() / "a" / "b";
  std::filesystem::create_directories(file.parent_path());
  files::testing::write_file(file, "first");
  clipboard_.files = Paths{file};
  const auto first = std::get<files::SharedOutgoingFiles>(**capture());

  files::testing::write_file(file, "changed content");
  clipboard_.files = Paths{tmp() / "a//b"};  // the same path, spelled otherwise
  EXPECT_EQ(std::get<files::SharedOutgoingFiles>(**capture(4s)), first);

  const auto rebuilt = std::get<files::SharedOutgoingFiles>(**capture(5s));
  EXPECT_NE(rebuilt, first);
  EXPECT_NE(rebuilt->fingerprint, first->fingerprint);

  // Another order is another list; a list that cannot be walked keeps the entry.
  files::testing::write_file(tmp() / "c", "c");
  clipboard_.files = Paths{tmp() / "c", file};
  const auto two = std::get<files::SharedOutgoingFiles>(**capture(6s));
  clipboard_.files = Paths{file, tmp() / "c"};
  EXPECT_NE(std::get<files::SharedOutgoingFiles>(**capture(6s)), two);
  clipboard_.files = Paths{tmp() / "missing"};
  EXPECT_FALSE(capture(7s));
  EXPECT_TRUE(cache_.files != nullptr);

  // Once no file list is on the clipboard, the entry goes.
  clipboard_.files.reset();
  EXPECT_TRUE(capture(8s));
  EXPECT_EQ(cache_.files, nullptr);
  EXPECT_FALSE(cache_.file_paths.has_value());
}

// Hashing the pixels of a 4K image costs tens of milliseconds; an idle engine captures four
// times a second, so an unchanged image must be neither read nor hashed again.
TEST_F(SnapshotTest, AnUnchangedClipboardIsReadOnceAndItsSnapshotReused) {
  MemoryClipboard counting(true);
  RgbaImage screen{3840, 2160, std::vector<uint8_t>(size_t{3840} * 2160 * 4)};
  for (size_t i = 0; i < screen.rgba.size(); ++i) screen.rgba[i] = uint8_t(i / 4099);
  counting.set(screen);
  const auto capture_counting = [&] { return read_clipboard_snapshot(counting, cache_, t0_); };
  const auto first = capture_counting();
  ASSERT_TRUE(first && *first);
  const auto& image = std::get<image::EncodedImage>(**first);
  for (int n = 0; n < 50; ++n) {
    const auto again = capture_counting();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(std::get<image::EncodedImage>(**again).png, image.png);
  }
  EXPECT_EQ(counting.image_reads(), 1u) << "the unchanged image was read and hashed again";

  // Any change reads anew: another image, then a failure, which is reported and not kept.
  screen.rgba[0] ^= 1;
  counting.set(screen);
  const auto changed = capture_counting();
  ASSERT_TRUE(changed && *changed);
  EXPECT_NE(std::get<image::EncodedImage>(**changed).fingerprint, image.fingerprint);
  counting.fail_with("gone");
  EXPECT_FALSE(capture_counting());
  EXPECT_FALSE(capture_counting());
  counting.fail_with(std::nullopt);
  counting.set(std::string("text"));
  EXPECT_EQ(*std::get<SharedText>(**capture_counting()), "text");

  // A clipboard that cannot tell is read every time.
  MemoryClipboard plain;
  plain.set(std::string("text"));
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(read_clipboard_snapshot(plain, cache_, t0_));
  EXPECT_EQ(plain.text_reads(), 3u);
}

// A file list may change on disk without the clipboard changing, so only its own five-second
// reuse applies.
TEST_F(SnapshotTest, AFileListIsWalkedAgainEvenWhileTheClipboardIsUnchanged) {
  MemoryClipboard counting(true);
  files::testing::write_file(tmp() / "a.txt", "first");
  counting.set(Paths{tmp() / "a.txt"});
  const auto first =
      std::get<files::SharedOutgoingFiles>(**read_clipboard_snapshot(counting, cache_, t0_));
  files::testing::write_file(tmp() / "a.txt", "changed content");
  const auto later =
      std::get<files::SharedOutgoingFiles>(**read_clipboard_snapshot(counting, cache_, t0_ + 5s));
  EXPECT_NE(later->fingerprint, first->fingerprint);
}

}  // namespace
}  // namespace quillet::clipboard
