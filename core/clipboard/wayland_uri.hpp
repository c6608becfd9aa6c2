#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::clipboard::wayland_uri {

/// `paths` as "text/uri-list": one file:// URI per line, each line ended by CR LF.
std::string to_uri_list(const std::vector<std::filesystem::path>& paths);

/// `paths` as "x-special/gnome-copied-files": a "copy" line, then one file:// URI per line.
std::string to_gnome_copied_files(const std::vector<std::filesystem::path>& paths);

/// The local paths named by the file:// URIs of a "text/uri-list"; comments, other URIs and
/// malformed ones are skipped.
std::vector<std::filesystem::path> parse_uri_list(std::string_view list);

/// The local paths of an "x-special/gnome-copied-files" value (its "copy" or "cut" line
/// dropped).
std::vector<std::filesystem::path> parse_gnome_copied_files(std::string_view value);

}  // namespace quillet::clipboard::wayland_uri
