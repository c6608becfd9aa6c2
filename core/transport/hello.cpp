/*
 * Writes and reads the fixed 38-byte clear-text hello: magic at bytes 0–3, version at 4, sender id
 * at 5–20, target id at 21–36 and mode at 37. accept_hello rejects every malformed or misaddressed
 * hello with the same protocol_mismatch error, so the caller cannot tell which check failed.
 */
#include "transport/hello.hpp"

#include <algorithm>

#include "i18n/context.hpp"

namespace quillet::transport {

HelloBytes encode_hello(const ConnectionHello& hello) {
  HelloBytes bytes{};
  // Each copy returns the position just past what it wrote, so the fields follow one another
  // without counted offsets.
  auto out = std::ranges::copy(kHelloMagic, bytes.begin()).out;
  *out++ = kProtocolVersion;
  out = std::ranges::copy(hello.sender.bytes, out).out;
  out = std::ranges::copy(hello.target.bytes, out).out;
  *out = static_cast<uint8_t>(hello.mode);
  return bytes;
}

Result<ConnectionHello> accept_hello(std::span<const uint8_t, kHelloSize> bytes,
                                     const DeviceId& own) {
  const auto mismatch = [] { return fail(tr_error("transport.protocol_mismatch")); };
  if (!std::ranges::equal(bytes.first<4>(), kHelloMagic) || bytes[4] != kProtocolVersion) {
    return mismatch();
  }
  ConnectionHello hello;
  std::ranges::copy(bytes.subspan<5, 16>(), hello.sender.bytes.begin());
  std::ranges::copy(bytes.subspan<21, 16>(), hello.target.bytes.begin());
  // An unknown mode byte, such as 1 or 3, is rejected rather than cast, so hello.mode only ever
  // holds a declared enumerator.
  switch (bytes[37]) {
    case static_cast<uint8_t>(HelloMode::Paired):
      hello.mode = HelloMode::Paired;
      break;
    case static_cast<uint8_t>(HelloMode::Pairing):
      hello.mode = HelloMode::Pairing;
      break;
    default:
      return mismatch();
  }
  // An all-zero target passes only in pairing mode: a Paired hello to zero fails, while a Pairing
  // hello to zero or to own passes.
  const bool for_me =
      hello.target == own || (hello.mode == HelloMode::Pairing && hello.target == DeviceId::zero());
  if (!for_me) return mismatch();
  return hello;
}

}  // namespace quillet::transport
