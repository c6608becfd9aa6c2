#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/error.hpp"
#include "lib/records.hpp"

namespace quillet::transport {

/// Bytes of the clear-text hello that opens every connection.
inline constexpr size_t kHelloSize = 38;
/// The hello's first four bytes.
inline constexpr std::array<uint8_t, 4> kHelloMagic = {'Q', 'L', 'E', 'T'};
/// The protocol version byte of the hello.
inline constexpr uint8_t kProtocolVersion = 0x33;

/// Why the connecting side calls: with a saved key, or with a pairing code.
enum class HelloMode : uint8_t { Paired = 0, Pairing = 2 };

/// The 38 hello bytes as written on the wire.
using HelloBytes = std::array<uint8_t, kHelloSize>;

/// The clear-text hello that the connecting side writes first.
struct ConnectionHello {
  /// The connecting side's own id.
  DeviceId sender;
  /// Whom the connecting side wants to reach; all zero when it does not know.
  DeviceId target;
  HelloMode mode = HelloMode::Paired;

  friend bool operator==(const ConnectionHello&, const ConnectionHello&) = default;
};

/// The wire form of `hello`.
HelloBytes encode_hello(const ConnectionHello& hello);

/// The hello in `bytes` when the responder `own` takes it up (right magic, version and mode, and
/// a target that is `own`, or all zero in pairing mode); else `transport.protocol_mismatch`.
Result<ConnectionHello> accept_hello(std::span<const uint8_t, kHelloSize> bytes,
                                     const DeviceId& own);

}  // namespace quillet::transport
