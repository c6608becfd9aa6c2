#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"
#include "lib/records.hpp"
#include "lib/socket_address.hpp"

namespace quillet::discovery {

/// The DNS-SD service type that every computer registers and browses for.
inline constexpr std::string_view kServiceType = "_quillet._tcp.local.";
/// The UDP port of multicast DNS.
inline constexpr uint16_t kMdnsPort = 5353;
/// The protocol number that a record must carry to be taken up.
inline constexpr unsigned kProtocolNumber = 4;
/// The `pairing` value of a computer that shows a code.
inline constexpr std::string_view kPairingValue = "digits-v1";
/// The name of a device whose record has no `name` property.
inline constexpr std::string_view kFallbackName = "Quillet";
/// The longest device name that fits one TXT string next to "name=".
inline constexpr size_t kMaxNameBytes = 255 - 5;

/// One TXT property: a key and, unless the entry has no "=", its value (bytes, maybe not UTF-8).
struct TxtProperty {
  std::string key;
  std::optional<std::string> value;

  friend bool operator==(const TxtProperty&, const TxtProperty&) = default;
};

/// The service record this computer registers.
struct ServiceRecord {
  /// Always `kServiceType`.
  std::string service_type;
  /// The own id as 32 lower-case hexadecimal digits.
  std::string instance_name;
  /// "quillet-" + the 32 digits + ".local."; used only together with `addresses`.
  std::string host_name;
  uint16_t port = 0;
  /// The IP (port 0) of a specific listen address; empty when the mDNS service is to publish the
  /// addresses of the interfaces itself.
  std::vector<SocketAddress> addresses;
  /// Registered and browsed on IPv4 only (an IPv4 listen address).
  bool ipv4_only = false;
  /// `id`, `name`, `protocol` and `pairing`, in this order.
  std::vector<TxtProperty> txt;

  friend bool operator==(const ServiceRecord&, const ServiceRecord&) = default;
};

/// One address of a resolved service, with the interface it was seen on.
struct SeenAddress {
  /// The IP alone: port 0, no scope.
  SocketAddress ip;
  uint32_t interface_index = 0;

  friend bool operator==(const SeenAddress&, const SeenAddress&) = default;
};

/// A service that browsing found and resolved, with all its known addresses merged.
struct ResolvedService {
  /// The instance name, unescaped.
  std::string instance_name;
  uint16_t port = 0;
  std::vector<SeenAddress> addresses;
  /// In the order of the record.
  std::vector<TxtProperty> txt;

  friend bool operator==(const ResolvedService&, const ResolvedService&) = default;
};

/// Whether `address` is 0.0.0.0 or ::.
bool is_unspecified(const SocketAddress& address);

/// The record to register for `config` listening on `listen`, with the pairing mark when
/// `pairing` is set; fails when the name does not fit a TXT string.
Result<ServiceRecord> build_service_record(const DeviceConfig& config, const SocketAddress& listen,
                                           bool pairing);

/// The socket addresses of `service`: its port added, link-local IPv6 scoped to the interface
/// it was seen on; sorted and without duplicates.
std::vector<SocketAddress> service_addresses(const ResolvedService& service);

/// How the published record is brought to the wanted one.
enum class RecordChange {
  /// They are the same.
  None,
  /// Not yet: the published record is still being probed.
  Wait,
  /// Its TXT properties are replaced in place.
  UpdateTxt,
  /// The whole record is registered afresh.
  Register,
};

/// The change that brings `published` (nothing: none) to `wanted`. A published record is changed
/// only once `established`: while it is probed, a probe of it may still be on its way, and the
/// mDNS service would take it for another host's claim on the name and withdraw its own record.
RecordChange record_change(const std::optional<ServiceRecord>& published, bool established,
                           const ServiceRecord& wanted);

}  // namespace quillet::discovery
