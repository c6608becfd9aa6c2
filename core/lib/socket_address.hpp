#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

/// An IPv4 or IPv6 socket address (IPv6 with flow information and scope id), with the text form
/// and the order that devices.json uses.
class SocketAddress {
 public:
  /// 0.0.0.0:0.
  SocketAddress() = default;
  /// An IPv4 address and port.
  static SocketAddress v4(std::array<uint8_t, 4> address, uint16_t port);
  /// An IPv6 address and port, with flow information and scope id.
  static SocketAddress v6(std::array<uint8_t, 16> address, uint16_t port, uint32_t flow_info = 0,
                          uint32_t scope_id = 0);
  /// The address of a sockaddr_in or sockaddr_in6; nothing for another family.
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* address, socklen_t length);
  /// Parses the text form: "a.b.c.d:port" or "[v6]:port" / "[v6%scope]:port", scope in decimal.
  static std::optional<SocketAddress> parse(std::string_view text);

  [[nodiscard]] bool is_v4() const { return !v6_; }
  [[nodiscard]] bool is_v6() const { return v6_; }
  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] uint32_t flow_info() const { return flow_info_; }
  [[nodiscard]] uint32_t scope_id() const { return scope_id_; }
  /// The 4 address bytes of an IPv4 address (the first 4 of the 16 slots).
  [[nodiscard]] std::array<uint8_t, 4> v4_bytes() const;
  /// The 16 address bytes of an IPv6 address.
  [[nodiscard]] const std::array<uint8_t, 16>& v6_bytes() const { return bytes_; }
  /// A copy with another port.
  [[nodiscard]] SocketAddress with_port(uint16_t port) const;

  /// The address alone: dotted decimal, or RFC 5952 IPv6 without brackets or scope.
  [[nodiscard]] std::string ip_text() const;
  /// The text form: "1.2.3.4:5" or "[fe80::1%3]:5".
  [[nodiscard]] std::string to_string() const;
  /// Fills `storage` for bind/connect; returns the length used.
  socklen_t to_sockaddr(sockaddr_storage& storage) const;

  /// IPv4 before IPv6; IPv4 by bytes then port; IPv6 by bytes, port, flow info, scope id.
  friend std::strong_ordering operator<=>(const SocketAddress& a, const SocketAddress& b);
  friend bool operator==(const SocketAddress& a, const SocketAddress& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }

 private:
  bool v6_ = false;
  std::array<uint8_t, 16> bytes_{};
  uint16_t port_ = 0;
  uint32_t flow_info_ = 0;
  uint32_t scope_id_ = 0;
};

/// RFC 5952 text of 16 IPv6 address bytes ("::ffff:a.b.c.d" for IPv4-mapped ones).
std::string ipv6_text(const std::array<uint8_t, 16>& bytes);

}  // namespace quillet
