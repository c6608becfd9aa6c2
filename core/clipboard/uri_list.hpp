#pragma once

// The two file-list formats of the clipboard, shared by every display system:
//   "text/uri-list": one URI per line, lines ended by CRLF, lines starting with '#' are comments;
//   "x-special/gnome-copied-files": the word "copy" (or "cut"), then one URI per line,
//   LF-separated.
// Paths travel as file:// URIs whose bytes outside [A-Za-z0-9-._~/] are percent-encoded, so
// names that are not UTF-8 survive. Reading keeps only local file URIs ("file:///p",
// "file://localhost/p" or "file:/p"; a path ends at '?' or '#') and skips everything else.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"

namespace quillet::clipboard {

/// The file:// URI of an absolute `path`, every byte but unreserved ones and "/" percent-encoded.
Result<std::string> file_uri(const std::filesystem::path& path);
/// The local path that a file:// URI names, or nothing for any other or malformed URI.
std::optional<std::filesystem::path> parse_file_uri(std::string_view uri);

/// `paths` as a "text/uri-list" document; fails on a path that is not absolute.
Result<std::string> encode_uri_list(const std::vector<std::filesystem::path>& paths);
/// `paths` as an "x-special/gnome-copied-files" document ("copy" first); fails like the above.
Result<std::string> encode_gnome_copied_files(const std::vector<std::filesystem::path>& paths);

/// The local paths of a "text/uri-list" document, in order (comments and other URIs skipped).
std::vector<std::filesystem::path> decode_uri_list(std::string_view document);
/// The local paths of an "x-special/gnome-copied-files" document, in order.
std::vector<std::filesystem::path> decode_gnome_copied_files(std::string_view document);

}  // namespace quillet::clipboard
