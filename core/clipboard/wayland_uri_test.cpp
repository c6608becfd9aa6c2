/*
 * Tests the file-list formats: paths survive a write and a read in both formats, writing escapes
 * as expected, and reading keeps only local file URIs.
 */
#include "clipboard/wayland_uri.hpp"

#include <gtest/gtest.h>

namespace quillet::clipboard::wayland_uri {
namespace {

using Paths = std::vector<std::filesystem::path>;

TEST(WaylandUri, PathsSurviveBothFormats) {
  // Each path holds something escaping must protect: a space, '%', non-UTF-8 bytes, '#' and '?'
  // that would cut the path, a newline that would split the line, and the bare root.
  const Paths paths = {"/tmp/with space",
                       "/tmp/100%",
                       std::string("/tmp/bad\xff\xfe"),
                       "/tmp/caf\xc3\xa9",
                       "/tmp/odd#name?x=1",
                       "/tmp/line\nbreak",
                       "/"};
  EXPECT_EQ(parse_uri_list(to_uri_list(paths)), paths);
  EXPECT_EQ(parse_gnome_copied_files(to_gnome_copied_files(paths)), paths);
}

TEST(WaylandUri, WritesEscapedUris) {
  const Paths paths = {std::string("/tmp/a b%c\xff"), "/x/y-z_~.txt"};
  EXPECT_EQ(to_uri_list(paths), "file:///tmp/a%20b%25c%FF\r\nfile:///x/y-z_~.txt\r\n");
  EXPECT_EQ(to_gnome_copied_files(paths), "copy\nfile:///tmp/a%20b%25c%FF\nfile:///x/y-z_~.txt");
}

TEST(WaylandUri, ReadsOnlyLocalFileUris) {
  struct Case {
    const char* list;
    Paths expected;
  };
  // The rejected cases cover a foreign host, a relative path, a host with no path, and bad, cut or
  // NUL escapes; each drops only its own line.
  const Case cases[] = {
      {"# comment\r\nfile:///a%20b\r\nhttps://example.org/x\r\nfile:///c\r\n", {"/a b", "/c"}},
      {"file:///a\nfile:///b", {"/a", "/b"}},
      {"file://localhost/srv/x\n", {"/srv/x"}},
      {"FILE:/single/slash\n", {"/single/slash"}},
      {"file:///lower%c3%a9\n", {"/lower\xc3\xa9"}},
      {"file://otherhost/srv/x\n", {}},
      {"file:relative/path\n", {}},
      {"file://localhost\n", {}},
      {"file:///bad%zz\nfile:///cut%4\nfile:///nul%00byte\n", {}},
      {"file:///page#fragment\n", {"/page"}},
      {"\r\n\r\n", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_uri_list(c.list), c.expected) << c.list;
  }
}

TEST(WaylandUri, GnomeHeaderLineIsDropped) {
  EXPECT_EQ(parse_gnome_copied_files("copy\nfile:///a\nfile:///b"), (Paths{"/a", "/b"}));
  EXPECT_EQ(parse_gnome_copied_files("cut\r\nfile:///a\r\n"), (Paths{"/a"}));
  EXPECT_EQ(parse_gnome_copied_files("file:///only"), (Paths{"/only"}));
  // A header with nothing after it gives no paths.
  EXPECT_EQ(parse_gnome_copied_files("copy"), Paths{});
}

}  // namespace
}  // namespace quillet::clipboard::wayland_uri
