/*
 * Converts socket addresses between a compact value, the kernel's sockaddr structures and text.
 * The v6_ flag marks IPv6. IPv4 keeps its four bytes at the front of the 16-byte array, and flow
 * info and scope id matter only for IPv6. parse reads the same bracketed-IPv6 or dotted-IPv4 form
 * with a port that to_string writes, and ipv6_text gives the compressed IPv6 spelling that both
 * to_string and ip_text use.
 */
#include "lib/socket_address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace quillet {
namespace {

// Dotted decimal of four bytes, with no leading zeros.
std::string ipv4_text(const uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// Reads a non-empty run of ASCII digits that fits Int. A sign, a space, any other character or a
// value too large (70000 as a port) gives nullopt. Leading zeros are allowed, so "0080" is 80.
template <class Int>
std::optional<Int> parse_decimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  Int value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

// Only the first four bytes are set, and IPv4 comparison and text read only those four.
SocketAddress SocketAddress::v4(std::array<uint8_t, 4> address, uint16_t port) {
  SocketAddress out;
  std::memcpy(out.bytes_.data(), address.data(), 4);
  out.port_ = port;
  return out;
}

SocketAddress SocketAddress::v6(std::array<uint8_t, 16> address, uint16_t port, uint32_t flow_info,
                                uint32_t scope_id) {
  SocketAddress out;
  out.v6_ = true;
  out.bytes_ = address;
  out.port_ = port;
  out.flow_info_ = flow_info;
  out.scope_id_ = scope_id;
  return out;
}

// The length check makes sure the whole structure is there before it is copied into a local. Port
// and flow info come back in host order, and the scope id is kept as given. Any other family, or a
// length that is too short, gives nullopt.
std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* address,
                                                          socklen_t length) {
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, address, sizeof in);
    std::array<uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &in.sin_addr, 4);
    return v4(bytes, ntohs(in.sin_port));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    return v6(bytes, ntohs(in6.sin6_port), ntohl(in6.sin6_flowinfo), in6.sin6_scope_id);
  }
  return std::nullopt;
}

// Reads "[v6%scope]:port" or "v4:port": "[fe80::1%2]:443" gives scope 2 and port 443. A port is
// required in both forms, and flow info is always 0.
std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  // inet_pton reads C strings: a NUL inside would cut the text short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    // The closing bracket must be followed by a colon and at least one more character.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view inside = text.substr(1, close - 1);
    uint32_t scope = 0;
    // The scope is numeric only, so a name after '%' fails.
    if (const size_t percent = inside.find('%'); percent != std::string_view::npos) {
      const auto parsed = parse_decimal<uint32_t>(inside.substr(percent + 1));
      if (!parsed) return std::nullopt;
      scope = *parsed;
      inside = inside.substr(0, percent);
    }
    const auto port = parse_decimal<uint16_t>(text.substr(close + 2));
    if (!port) return std::nullopt;
    std::array<uint8_t, 16> bytes;
    if (inet_pton(AF_INET6, std::string(inside).c_str(), bytes.data()) != 1) return std::nullopt;
    return v6(bytes, *port, 0, scope);
  }
  // The last colon splits off the port. An unbracketed IPv6 text keeps colons in its host part,
  // which the AF_INET parse then rejects.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_decimal<uint16_t>(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::array<uint8_t, 4> bytes;
  // inet_pton takes strict dotted decimal only: four parts, no leading zeros.
  if (inet_pton(AF_INET, std::string(text.substr(0, colon)).c_str(), bytes.data()) != 1) {
    return std::nullopt;
  }
  return v4(bytes, *port);
}

std::array<uint8_t, 4> SocketAddress::v4_bytes() const {
  return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
}

// Every other field is copied, including flow info and scope.
SocketAddress SocketAddress::with_port(uint16_t port) const {
  SocketAddress out = *this;
  out.port_ = port;
  return out;
}

// The bare address, without port or scope.
std::string SocketAddress::ip_text() const {
  return v6_ ? ipv6_text(bytes_) : ipv4_text(bytes_.data());
}

std::string SocketAddress::to_string() const {
  if (!v6_) return ipv4_text(bytes_.data()) + ":" + std::to_string(port_);
  std::string out = "[" + ipv6_text(bytes_);
  if (scope_id_ != 0) out += "%" + std::to_string(scope_id_);
  return out + "]:" + std::to_string(port_);
}

// All of storage is zeroed first, so bytes past the returned length hold no stale data. The
// returned length is the size of the structure that was filled.
socklen_t SocketAddress::to_sockaddr(sockaddr_storage& storage) const {
  std::memset(&storage, 0, sizeof storage);
  if (!v6_) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port_);
    std::memcpy(&in.sin_addr, bytes_.data(), 4);
    std::memcpy(&storage, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port_);
  in6.sin6_flowinfo = htonl(flow_info_);
  in6.sin6_scope_id = scope_id_;
  std::memcpy(&in6.sin6_addr, bytes_.data(), 16);
  std::memcpy(&storage, &in6, sizeof in6);
  return sizeof in6;
}

// Every IPv4 address sorts before any IPv6 one. IPv4 compares its four bytes and then the port;
// IPv6 compares bytes, port, flow info and scope, in that order.
std::strong_ordering operator<=>(const SocketAddress& a, const SocketAddress& b) {
  if (a.v6_ != b.v6_) return a.v6_ ? std::strong_ordering::greater : std::strong_ordering::less;
  if (!a.v6_) {
    if (auto c = a.v4_bytes() <=> b.v4_bytes(); c != 0) return c;
    return a.port_ <=> b.port_;
  }
  if (auto c = a.bytes_ <=> b.bytes_; c != 0) return c;
  if (auto c = a.port_ <=> b.port_; c != 0) return c;
  if (auto c = a.flow_info_ <=> b.flow_info_; c != 0) return c;
  return a.scope_id_ <=> b.scope_id_;
}

// Groups 2001 db8 0 0 1 0 0 1 hold two zero runs of length 2, and the first one wins, giving
// "2001:db8::1:0:0:1". A single zero group stays "0", and an all-zero address gives "::".
std::string ipv6_text(const std::array<uint8_t, 16>& bytes) {
  static constexpr std::array<uint8_t, 12> mapped_prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Ten zero bytes followed by ff ff mark an IPv4-mapped address, which is written with its last
  // four bytes in dotted form.
  if (std::memcmp(bytes.data(), mapped_prefix.data(), 12) == 0) {
    return "::ffff:" + ipv4_text(bytes.data() + 12);
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of two or more zero groups, the first on a tie.
  int best_start = -1, best_length = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strict greater-than keeps the earlier run when two runs tie.
    if (j - i >= 2 && j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Skips the rest of the run; the loop's own increment then steps past its end.
      i += best_length - 1;
      continue;
    }
    // No separator goes right after "::", since it already ends in one.
    if (!out.empty() && !out.ends_with("::")) out += ':';
    // Base 16 is written without padding and in lower case; a group has at most four digits, so
    // eight chars are enough.
    const auto [end, ec] = std::to_chars(hex, hex + sizeof hex, groups[i], 16);
    out.append(hex, end);
  }
  return out;
}

}  // namespace quillet
