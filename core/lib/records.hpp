#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/socket_address.hpp"

namespace quillet {

/// 16 random bytes naming one installation; ordered bytewise, first byte most significant.
struct DeviceId {
  std::array<uint8_t, 16> bytes{};

  /// The all-zero id, which stands for any device in the connection hello.
  static DeviceId zero() { return {}; }
  /// 32 lower-case hexadecimal digits, two per byte in order.
  [[nodiscard]] std::string to_hex() const;
  /// Parses exactly 32 hexadecimal digits (either case).
  static std::optional<DeviceId> from_hex(std::string_view text);

  friend auto operator<=>(const DeviceId&, const DeviceId&) = default;
};

/// The version of a clipboard value: Unix milliseconds, then the producing device.
struct VersionStamp {
  uint64_t millis = 0;
  DeviceId device;

  friend auto operator<=>(const VersionStamp&, const VersionStamp&) = default;
};

/// Which end of a connection this side is: the one that connected and wrote the hello, or the
/// one that accepted it.
enum class HandshakeRole : uint8_t { Initiator = 0, Responder = 1 };

/// The 32-byte key that pairing produced; the pre-shared key of the peer's Noise sessions.
using PeerKey = std::array<uint8_t, 32>;

/// A paired computer.
struct TrustedPeer {
  DeviceId id;
  std::string name;
  PeerKey key{};
  std::vector<SocketAddress> addresses;

  friend bool operator==(const TrustedPeer&, const TrustedPeer&) = default;
};

/// The content of devices.json: the own identity and the trusted peers, in file order.
struct DeviceConfig {
  DeviceId id;
  std::string name;
  std::vector<TrustedPeer> peers;

  friend bool operator==(const DeviceConfig&, const DeviceConfig&) = default;
};

}  // namespace quillet
