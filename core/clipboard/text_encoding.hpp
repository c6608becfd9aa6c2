#pragma once

// Text as the clipboard carries it between programs: UTF-8 for the modern types, Latin-1 for
// X11's STRING (and, by some owners, TEXT).

#include <string>
#include <string_view>

namespace quillet::clipboard {

/// How the bytes of a text value that another program offered are encoded.
enum class TextEncoding {
  kUtf8,          ///< UTF-8 by declaration; ill-formed sequences are repaired
  kLatin1,        ///< ISO 8859-1 for certain (X11 says so through the property type)
  kLatin1OrUtf8,  ///< named Latin-1, but programs also send UTF-8 under the name: UTF-8 if valid
};

/// Offered text `bytes` as well-formed UTF-8.
std::string text_to_utf8(std::string bytes, TextEncoding encoding);

/// `utf8` as Latin-1, each character beyond it replaced by '?'.
std::string utf8_to_latin1(std::string_view utf8);

}  // namespace quillet::clipboard
