#include "clipboard/uri_list.hpp"

namespace quillet::clipboard {
namespace {

bool is_kept(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~' ||
         byte == '/';
}

int hex_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// Splits on LF, dropping one CR before it, so CRLF and LF documents read alike.
std::vector<std::string_view> lines_of(std::string_view document) {
  std::vector<std::string_view> lines;
  while (!document.empty()) {
    const size_t end = document.find('\n');
    std::string_view line = document.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    document.remove_prefix(end + 1);
  }
  return lines;
}

Result<std::string> join_uris(const std::vector<std::filesystem::path>& paths, std::string head,
                              std::string_view separator, bool trailing) {
  std::string out = std::move(head);
  for (size_t i = 0; i < paths.size(); ++i) {
    auto uri = file_uri(paths[i]);
    if (!uri) return fail(std::move(uri.error()));
    if (i > 0 || !out.empty()) out += separator;
    out += *uri;
  }
  if (trailing && !paths.empty()) out += separator;
  return out;
}

}  // namespace

Result<std::string> file_uri(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (bytes.empty() || bytes.front() != '/') {
    return fail(Error::message("not an absolute path: " + path.string()));
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  uri.reserve(uri.size() + bytes.size());
  for (unsigned char byte : bytes) {
    if (is_kept(byte)) {
      uri.push_back(static_cast<char>(byte));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[byte >> 4]);
      uri.push_back(kHex[byte & 0xf]);
    }
  }
  return uri;
}

std::optional<std::filesystem::path> parse_file_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "file:";
  if (uri.size() < kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    const char c = uri[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kScheme[i]) return std::nullopt;
  }
  uri.remove_prefix(kScheme.size());
  // "file:/p" has no authority at all; "file://host/p" names a host, which must be this one.
  if (uri.starts_with("//")) {
    uri.remove_prefix(2);
    const size_t slash = uri.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = uri.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    uri.remove_prefix(slash);
  }
  if (!uri.starts_with('/')) return std::nullopt;
  // A path ends where a query or fragment begins: writers escape '?' and '#' in file names.
  uri = uri.substr(0, uri.find_first_of("?#"));
  auto path = percent_decode(uri);
  if (!path || path->find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(std::move(*path));
}

Result<std::string> encode_uri_list(const std::vector<std::filesystem::path>& paths) {
  return join_uris(paths, "", "\r\n", true);
}

Result<std::string> encode_gnome_copied_files(const std::vector<std::filesystem::path>& paths) {
  return join_uris(paths, "copy", "\n", false);
}

std::vector<std::filesystem::path> decode_uri_list(std::string_view document) {
  std::vector<std::filesystem::path> paths;
  for (std::string_view line : lines_of(document)) {
    if (line.empty() || line.front() == '#') continue;
    if (auto path = parse_file_uri(line)) paths.push_back(std::move(*path));
  }
  return paths;
}

std::vector<std::filesystem::path> decode_gnome_copied_files(std::string_view document) {
  std::vector<std::filesystem::path> paths;
  const auto lines = lines_of(document);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == 0 && (lines[i] == "copy" || lines[i] == "cut")) continue;
    if (auto path = parse_file_uri(lines[i])) paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace quillet::clipboard
