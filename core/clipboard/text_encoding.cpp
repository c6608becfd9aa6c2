#include "clipboard/text_encoding.hpp"

#include <algorithm>

#include "lib/text.hpp"

namespace quillet::clipboard {
namespace {

std::string latin1_to_utf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (char c : latin1) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xc0 | (byte >> 6)));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3f)));
    }
  }
  return out;
}

}  // namespace

std::string text_to_utf8(std::string bytes, TextEncoding encoding) {
  if (encoding == TextEncoding::kLatin1) return latin1_to_utf8(bytes);
  // Valid text, the usual case, is handed on without a copy.
  if (text::is_valid_utf8(bytes)) return bytes;
  if (encoding == TextEncoding::kLatin1OrUtf8) return latin1_to_utf8(bytes);
  return text::lossy_utf8(bytes);
}

std::string utf8_to_latin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    length = std::min(length, utf8.size() - i);
    if (length == 1) {
      out.push_back(static_cast<char>(lead));
    } else if (length == 2 && lead < 0xc4) {
      out.push_back(static_cast<char>(((lead & 0x1f) << 6) | (utf8[i + 1] & 0x3f)));
    } else {
      out.push_back('?');
    }
    i += length;
  }
  return out;
}

}  // namespace quillet::clipboard
