#include "clipboard/uri_list.hpp"

#include <gtest/gtest.h>

namespace quillet::clipboard {
namespace {

using Paths = std::vector<std::filesystem::path>;

TEST(ClipboardUriList, EncodesEveryByteOutsideTheUnreservedSet) {
  const struct {
    std::string path;
    std::string uri;
  } cases[] = {
      {"/home/u/a b.txt", "file:///home/u/a%20b.txt"}, {"/tmp/100%", "file:///tmp/100%25"},
      {"/tmp/caf\xc3\xa9", "file:///tmp/caf%C3%A9"},   {"/tmp/raw\xff", "file:///tmp/raw%FF"},
      {"/x/A-z_0.9~", "file:///x/A-z_0.9~"},           {"/a#b?c;d+e", "file:///a%23b%3Fc%3Bd%2Be"},
  };
  for (const auto& c : cases) {
    const auto uri = file_uri(c.path);
    ASSERT_TRUE(uri) << c.path;
    EXPECT_EQ(*uri, c.uri);
    EXPECT_EQ(parse_file_uri(c.uri), std::filesystem::path(c.path)) << c.uri;
  }
  EXPECT_FALSE(file_uri("relative/path"));
  EXPECT_FALSE(file_uri(""));
}

TEST(ClipboardUriList, ParsesOnlyLocalFileUris) {
  const struct {
    std::string uri;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///a/b", "/a/b"},
      {"FILE:///a/b", "/a/b"},
      {"file://localhost/a%2fb", "/a/b"},
      {"file:/no/authority", "/no/authority"},
      {"file:///lower%c3%a9", "/lower\xc3\xa9"},
      {"file:///a%23b%3Fc", "/a#b?c"},
      {"file:///page#fragment", "/page"},
      {"file:///query?x=1#f", "/query"},
      {"file://otherhost/a", std::nullopt},
      {"http://example.com/a", std::nullopt},
      {"file:relative/path", std::nullopt},
      {"file:///a%2", std::nullopt},
      {"file:///a%zz", std::nullopt},
      {"file:///a%00b", std::nullopt},
      {"file://localhost", std::nullopt},
      {"file://", std::nullopt},
      {"/a/b", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto path = parse_file_uri(c.uri);
    if (c.path) {
      EXPECT_EQ(path, std::filesystem::path(*c.path)) << c.uri;
    } else {
      EXPECT_FALSE(path) << c.uri;
    }
  }
}

TEST(ClipboardUriList, DocumentsRoundTripAndSkipWhatIsNotALocalFile) {
  const Paths paths = {"/a b/%c", "/raw\x80\xfe", "/plain"};
  const auto list = encode_uri_list(paths);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, "file:///a%20b/%25c\r\nfile:///raw%80%FE\r\nfile:///plain\r\n");
  EXPECT_EQ(decode_uri_list(*list), paths);
  const auto gnome = encode_gnome_copied_files(paths);
  ASSERT_TRUE(gnome);
  EXPECT_EQ(*gnome, "copy\nfile:///a%20b/%25c\nfile:///raw%80%FE\nfile:///plain");
  EXPECT_EQ(decode_gnome_copied_files(*gnome), paths);
  // Names with the characters that end a URI's path or line must come back whole.
  const Paths odd = {"/odd#name?x=1", "/line\nbreak\r", "/"};
  EXPECT_EQ(decode_uri_list(encode_uri_list(odd).value()), odd);
  EXPECT_EQ(decode_gnome_copied_files(encode_gnome_copied_files(odd).value()), odd);
  EXPECT_FALSE(encode_uri_list({"/ok", "not/absolute"}));

  EXPECT_EQ(decode_uri_list("# comment\r\nhttp://x/y\r\n\r\nfile:///one\nfile:///two"),
            (Paths{"/one", "/two"}));
  EXPECT_EQ(decode_gnome_copied_files("cut\nfile:///one\nsmb://h/s\nfile:///two\n"),
            (Paths{"/one", "/two"}));
  EXPECT_EQ(decode_gnome_copied_files("cut\r\nfile:///a\r\n"), (Paths{"/a"}));
  EXPECT_EQ(decode_gnome_copied_files("file:///only"), (Paths{"/only"}));
  EXPECT_TRUE(decode_uri_list("").empty());
  EXPECT_TRUE(decode_gnome_copied_files("copy").empty());
}

}  // namespace
}  // namespace quillet::clipboard
