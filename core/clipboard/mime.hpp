#pragma once

// The names under which the clipboard carries its values: MIME types on Wayland, target atoms
// on X11 (where the text types also have their older X names).

#include <string_view>

namespace quillet::clipboard {

/// X11's UTF-8 text target.
inline constexpr std::string_view kUtf8StringType = "UTF8_STRING";
/// UTF-8 text by its MIME type.
inline constexpr std::string_view kTextPlainUtf8Type = "text/plain;charset=utf-8";
/// Text of an unstated encoding.
inline constexpr std::string_view kTextPlainType = "text/plain";
/// X11's text target of the owner's choosing.
inline constexpr std::string_view kTextType = "TEXT";
/// X11's Latin-1 text target.
inline constexpr std::string_view kStringType = "STRING";
/// A PNG image.
inline constexpr std::string_view kPngType = "image/png";
/// The standard URI list.
inline constexpr std::string_view kUriListType = "text/uri-list";
/// The GNOME file-manager list.
inline constexpr std::string_view kGnomeCopiedFilesType = "x-special/gnome-copied-files";

}  // namespace quillet::clipboard
