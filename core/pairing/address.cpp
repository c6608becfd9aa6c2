/*
 * Parses a socket address typed by a user and refuses ones that cannot be connected to.
 * parse_address trims Unicode white space and turns away text holding a NUL byte. parse_text then
 * tries SocketAddress::parse, then a bare IPv4 or IPv6 address on kDefaultPort, and last an IPv6
 * address with a %scope, optionally in brackets with a port. A scope is a decimal index or a name
 * resolved by the InterfaceIndex callback, which defaults to system_interface_index. Each parsed
 * address then goes through require_unicast.
 */
#include "pairing/address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "i18n/context.hpp"

namespace quillet::pairing {
namespace {

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The code point starting at `at` and its length in bytes; a malformed sequence counts as one
// non-space byte.
std::pair<char32_t, size_t> decode_at(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  // The lead byte sets the length: below 0x80 one byte, c2..df two, e0..ef three. Continuation
  // bytes, c0, c1 and f0 and above get 0 and take the malformed branch.
  size_t length = lead < 0x80                   ? 1
                  : lead >= 0xc2 && lead < 0xe0 ? 2
                  : lead >= 0xe0 && lead < 0xf0 ? 3
                                                : 0;
  if (length == 1) return {lead, 1};
  // A sequence cut off by the end of text also counts as one malformed byte, so scanning never
  // reads past the end.
  if (length == 0 || at + length > text.size()) return {0xfffd, 1};
  // Keeps the lead's payload bits. For example, c2 a0 gives 0x02, then (0x02 << 6) | 0x20 = 0xa0,
  // a no-break space; e3 80 80 gives 0x3000.
  char32_t c = lead & (length == 2 ? 0x1f : 0x0f);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return {0xfffd, 1};
    c = c << 6 | (byte(at + i) & 0x3f);
  }
  // An overlong form is malformed; four-byte sequences are never white space.
  if (length == 3 && c < 0x800) return {0xfffd, 1};
  return {c, length};
}

// Tracks where the first non-space code point starts and where the last one ends. Empty or
// all-space text leaves begin past end and yields an empty view, and malformed bytes count as
// content and are kept.
std::string_view trim_white_space(std::string_view text) {
  size_t begin = text.size(), end = 0;
  for (size_t at = 0; at < text.size();) {
    const auto [c, length] = decode_at(text, at);
    if (!is_white_space(c)) {
      begin = std::min(begin, at);
      end = at + length;
    }
    at += length;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

std::optional<std::array<uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<uint8_t, 4> bytes;
  // inet_pton needs a NUL-terminated string, hence the copy; only a return of 1 means the text
  // parsed as an address of this family.
  if (inet_pton(AF_INET, std::string(text).c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

std::optional<std::array<uint8_t, 16>> parse_ipv6(std::string_view text) {
  std::array<uint8_t, 16> bytes;
  if (inet_pton(AF_INET6, std::string(text).c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

// An optional "+" and at least one decimal digit, with a value up to `max`.
std::optional<uint32_t> parse_number(std::string_view text, uint32_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Checking against max after every digit keeps value at most max*10+9, so even UINT32_MAX cannot
  // overflow uint64. Leading zeros are allowed: "00080" gives 80, while "65536" with max 65535
  // fails.
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::optional<SocketAddress> parse_text(std::string_view text,
                                        const InterfaceIndex& interface_index) {
  // The order matters: only text that none of these three accept goes on to the scoped form below.
  if (auto standard = SocketAddress::parse(text)) return standard;
  if (auto v4 = parse_ipv4(text)) return SocketAddress::v4(*v4, kDefaultPort);
  if (auto v6 = parse_ipv6(text)) return SocketAddress::v6(*v6, kDefaultPort);

  std::string_view host = text;
  uint16_t port = kDefaultPort;
  // After ']' the text must be ':' and a port. "[x]:" leaves an empty port and fails, while a bare
  // "[x]" keeps kDefaultPort.
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return std::nullopt;
      const auto parsed = parse_number(text.substr(close + 2), UINT16_MAX);
      if (!parsed) return std::nullopt;
      port = static_cast<uint16_t>(*parsed);
    }
  }

  // Text reaching this point must carry a '%' scope, so "[::1]" with no scope is refused.
  const size_t percent = host.find('%');
  if (percent == std::string_view::npos) return std::nullopt;
  const auto v6 = parse_ipv6(host.substr(0, percent));
  if (!v6) return std::nullopt;
  const std::string_view scope_text = host.substr(percent + 1);
  // A scope is first read as a number up to UINT32_MAX. Anything else, such as "eth0", "-1", the
  // too-large "4294967296" or an empty scope, goes to the name lookup.
  std::optional<uint32_t> scope = parse_number(scope_text, UINT32_MAX);
  if (!scope) scope = interface_index(scope_text);
  if (!scope) return std::nullopt;
  return SocketAddress::v6(*v6, port, 0, *scope);
}

}  // namespace

// Walks the interface list and takes the first entry with this name that has an IPv4 or IPv6
// address; an interface with only other address families is not found.
std::optional<uint32_t> system_interface_index(std::string_view name) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<uint32_t> index;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || !entry->ifa_name) continue;
    const int family = entry->ifa_addr->sa_family;
    if ((family != AF_INET && family != AF_INET6) || name != entry->ifa_name) continue;
    // The loop stops at the first match even when if_nametoindex returns 0, which leaves no index.
    if (const unsigned found = if_nametoindex(entry->ifa_name); found != 0) index = found;
    break;
  }
  // The list is freed on every path after a successful getifaddrs, including when no entry
  // matched.
  freeifaddrs(list);
  return index;
}

Result<SocketAddress> parse_address(std::string_view text, const InterfaceIndex& interface_index) {
  text = trim_white_space(text);
  // A NUL byte would end the text early for the C parsers below.
  std::optional<SocketAddress> address;
  if (text.find('\0') == std::string_view::npos) address = parse_text(text, interface_index);
  // Any parse failure, an embedded NUL included, is reported as address.invalid_format, kept apart
  // from the unicast refusal below.
  if (!address) return fail(tr_error("address.invalid_format"));
  if (auto unicast = require_unicast(*address); !unicast) return fail(std::move(unicast.error()));
  return *address;
}

Status require_unicast(const SocketAddress& address) {
  bool refused = address.port() == 0;
  if (address.is_v4()) {
    const auto bytes = address.v4_bytes();
    refused = refused || bytes == std::array<uint8_t, 4>{} || (bytes[0] >= 224 && bytes[0] <= 239);
  } else {
    const auto& bytes = address.v6_bytes();
    refused = refused || bytes == std::array<uint8_t, 16>{} || bytes[0] == 0xff;
  }
  if (refused) return fail(tr_error("address.unicast_required"));
  return {};
}

}  // namespace quillet::pairing
