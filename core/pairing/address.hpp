#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "lib/error.hpp"
#include "lib/socket_address.hpp"

namespace quillet::pairing {

/// The port taken when a typed address names none (the default listen port).
inline constexpr uint16_t kDefaultPort = 57321;

/// Turns a network interface name into its index, or nothing when there is no such interface.
using InterfaceIndex = std::function<std::optional<uint32_t>(std::string_view name)>;

/// The index of the first interface named `name` that carries an IPv4 or IPv6 address.
std::optional<uint32_t> system_interface_index(std::string_view name);

/// A socket address typed by the user (IPv4 or IPv6, port and scope optional), or
/// `address.invalid_format`, or the refusal of `require_unicast`.
Result<SocketAddress> parse_address(std::string_view text,
                                    const InterfaceIndex& interface_index = system_interface_index);

/// Nothing when `address` may be connected to, else `address.unicast_required`.
Status require_unicast(const SocketAddress& address);

}  // namespace quillet::pairing
