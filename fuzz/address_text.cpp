// Feeds arbitrary text to the parser of typed addresses; whatever it accepts must be a unicast
// address with a port whose text form reads back to the same address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "pairing/address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillet;
  // A fixed table instead of the machine's interfaces, so that every run gives the same result.
  const pairing::InterfaceIndex interfaces = [](std::string_view name) -> std::optional<uint32_t> {
    if (name == "lo") return 1;
    if (name == "eth0") return 2;
    return std::nullopt;
  };
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto address = pairing::parse_address(text, interfaces);
  if (!address) return 0;
  if (!pairing::require_unicast(*address)) std::abort();
  const auto again = SocketAddress::parse(address->to_string());
  if (!again || !(*again == *address)) std::abort();
  return 0;
}
