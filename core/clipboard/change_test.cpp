#include "clipboard/change.hpp"

#include <gtest/gtest.h>

namespace quillet::clipboard {
namespace {

// Expected values from CPython 3.11 under PYTHONHASHSEED=0 (SipHash-1-3, zero key):
// hash(b'\x00' + text + b'\xff') % 2**64.
TEST(TextFingerprint, FramesTheTextBetweenZeroAndFf) {
  EXPECT_EQ(text_fingerprint(""), 15733103089836330399ULL);
  EXPECT_EQ(text_fingerprint("hello"), 13272650383648877651ULL);
  EXPECT_EQ(text_fingerprint("\xc3\xa9\xe6\x96\x87"), 16873802910727972474ULL);
}

TEST(SamePathList, ComparesByBytesOrComponents) {
  using Paths = std::vector<std::filesystem::path>;
  const struct {
    Paths a, b;
    bool same;
  } cases[] = {
      {{"/home/u/a/b"}, {"/home/u/a//b"}, true},
      {{"/a//b/"}, {"/a/b"}, true},
      {{"/a/./b"}, {"/a/b"}, true},
      {{"/a/../b"}, {"/b"}, false},  // ".." stays a component
      {{"./a"}, {"a"}, false},       // a leading "." counts
      {{"/a"}, {"a"}, false},        // so does the root
      {{"/x", "/y"}, {"/x", "/y"}, true},
      {{"/x", "/y"}, {"/y", "/x"}, false},
      {{"/a/b\xff"}, {"/a//b\xff"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_path_list(c.a, c.b), c.same) << c.a[0] << " vs " << c.b[0];
  }
}

}  // namespace
}  // namespace quillet::clipboard
