#include "clipboard/wayland_uri.hpp"

#include <optional>

namespace quillet::clipboard::wayland_uri {
namespace {

// '/' counts as unreserved so path separators stay literal; '%', '#', '?', spaces and every byte
// above 0x7F are escaped.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

// Paths are bytes: every byte outside the unreserved set is escaped, so names that are not
// UTF-8 survive the trip.
std::string file_uri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : path.native()) {
    if (is_unreserved(c)) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      // High nibble first, then low, in upper case: byte 0xFF gives "%FF" and a space gives "%20".
      uri += kHex[c >> 4];
      uri += kHex[c & 0xf];
    }
  }
  return uri;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two more characters: "%4" at the end has i + 2 equal to the size and fails
    // the whole decode.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // Either case of hex is taken: "%c3" gives 12 × 16 + 3 = 195.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// file:///p, file://localhost/p and file:/p name local paths; another host does not.
std::optional<std::filesystem::path> local_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file:";
  if (uri.size() < kScheme.size()) return std::nullopt;
  // The scheme is compared without regard to case, so "FILE:" is accepted.
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = uri[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return std::nullopt;
  }
  std::string_view rest = uri.substr(kScheme.size());
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/')) return std::nullopt;
  // A query or fragment has no place in a file name that was escaped properly.
  rest = rest.substr(0, rest.find_first_of("?#"));
  // Decoding comes after the cut, so a '#' or '?' escaped in a name survives.
  std::optional<std::string> decoded = percent_decode(rest);
  // A decoded NUL byte ("%00") cannot be part of a path, so that URI is dropped.
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(std::move(*decoded));
}

std::vector<std::filesystem::path> parse_lines(std::string_view text) {
  std::vector<std::filesystem::path> paths;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line needs no newline; when none is left the view is emptied, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (auto path = local_path(line)) paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace

std::string to_uri_list(const std::vector<std::filesystem::path>& paths) {
  std::string list;
  for (const auto& path : paths) {
    list += file_uri(path);
    list += "\r\n";
  }
  return list;
}

std::string to_gnome_copied_files(const std::vector<std::filesystem::path>& paths) {
  std::string value = "copy";
  for (const auto& path : paths) {
    value += '\n';
    value += file_uri(path);
  }
  return value;
}

std::vector<std::filesystem::path> parse_uri_list(std::string_view list) {
  return parse_lines(list);
}

std::vector<std::filesystem::path> parse_gnome_copied_files(std::string_view value) {
  const size_t end = value.find('\n');
  std::string_view first = value.substr(0, end);
  if (first.ends_with('\r')) first.remove_suffix(1);
  // Only an exact "copy" or "cut" line is dropped; any other first line is read as a URI.
  if (first == "copy" || first == "cut") {
    value = end == std::string_view::npos ? std::string_view() : value.substr(end + 1);
  }
  return parse_lines(value);
}

}  // namespace quillet::clipboard::wayland_uri
