#include "clipboard/text_encoding.hpp"

#include <gtest/gtest.h>

namespace quillet::clipboard {
namespace {

TEST(ClipboardTextEncoding, OfferedTextBecomesUtf8) {
  const struct {
    std::string bytes;
    TextEncoding encoding;
    std::string utf8;
  } cases[] = {
      {"plain", TextEncoding::kLatin1, "plain"},
      {"d\xe9j\xe0", TextEncoding::kLatin1, "d\xc3\xa9j\xc3\xa0"},
      // Certain Latin-1 is converted even when the bytes happen to be valid UTF-8.
      {"caf\xc3\xa9", TextEncoding::kLatin1, "caf\xc3\x83\xc2\xa9"},
      {"caf\xc3\xa9", TextEncoding::kLatin1OrUtf8, "caf\xc3\xa9"},
      {"d\xe9j\xe0", TextEncoding::kLatin1OrUtf8, "d\xc3\xa9j\xc3\xa0"},
      {"caf\xc3\xa9", TextEncoding::kUtf8, "caf\xc3\xa9"},
      {"bad\xff end\xe6\x96", TextEncoding::kUtf8, "bad\xef\xbf\xbd end\xef\xbf\xbd"},
      {"", TextEncoding::kUtf8, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_to_utf8(c.bytes, c.encoding), c.utf8) << c.bytes;
  }
}

TEST(ClipboardTextEncoding, Utf8BecomesLatin1WithQuestionMarksBeyondIt) {
  EXPECT_EQ(utf8_to_latin1("caf\xc3\xa9 \xc2\xa0\xc3\xbf"), "caf\xe9 \xa0\xff");
  EXPECT_EQ(utf8_to_latin1("\xc4\x80 \xe2\x98\x95 \xf0\x9f\x8e\x89!"), "? ? ?!");
  // A sequence cut short at the end is one unknown character, not a read past the end.
  EXPECT_EQ(utf8_to_latin1("a\xe2\x98"), "a?");
}

}  // namespace
}  // namespace quillet::clipboard
