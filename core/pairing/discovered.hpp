#pragma once

#include <string>
#include <vector>

#include "lib/records.hpp"
#include "lib/socket_address.hpp"

namespace quillet::pairing {

/// A computer found by mDNS browsing, as the pairing state keeps it.
struct DiscoveredDevice {
  /// The advertised device name ("Quillet" when the record has none).
  std::string name;
  /// Where it can be reached: non-empty, sorted ascending, without duplicates.
  std::vector<SocketAddress> addresses;
  DeviceId id;
  /// Whether the device currently shows a pairing code.
  bool pairing = false;

  friend bool operator==(const DiscoveredDevice&, const DiscoveredDevice&) = default;
};

}  // namespace quillet::pairing
