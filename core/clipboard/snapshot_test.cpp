#include "clipboard/snapshot.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quillet::clipboard
