#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "lib/fd.hpp"
#include "lib/socket_address.hpp"

namespace quillet::runtime {

/// One address of a network interface, as the system lists it.
struct InterfaceAddress {
  /// The interface's name ("eth0").
  std::string name;
  /// The interface's index, when the system has one.
  std::optional<uint32_t> index;
  /// Whether the interface is running.
  bool running = false;
  /// The address; its port is not used.
  SocketAddress address;
};

/// Lists the addresses of the network interfaces, in the system's order.
using InterfaceLister = std::function<Result<std::vector<InterfaceAddress>>()>;

/// The system's interface addresses (getifaddrs), IPv4 and IPv6 only.
Result<std::vector<InterfaceAddress>> system_interfaces();

/// The addresses a user can type on another computer to reach `listen`: `listen` itself when
/// its IP is specified, else the usable interface addresses with its port, sorted, unique.
std::vector<SocketAddress> expand_listen_addresses(
    const SocketAddress& listen, const InterfaceLister& interfaces = system_interfaces);

/// The usable addresses of the running interfaces, not loopback, with the port of `listen`, in
/// the system's order; empty when the list cannot be read.
std::vector<SocketAddress> interface_addresses(
    const SocketAddress& listen, const InterfaceLister& interfaces = system_interfaces);

/// `entry`'s address with the port of `listen` when another computer could use it: no
/// unspecified, loopback or multicast address, IPv6 only for an IPv6 `listen`, and a link-local
/// IPv6 address only with its interface's index as scope.
std::optional<SocketAddress> usable_interface_address(const SocketAddress& listen,
                                                      const InterfaceAddress& entry);

/// Tells whether the network interfaces or their addresses may have changed, from the kernel's
/// notices on a route netlink socket; without the socket, every look is a change.
class InterfaceChanges {
 public:
  /// Starts listening for notices; the first look is always a change.
  InterfaceChanges();
  /// Whether anything may have changed since the last look (notices came, or were lost).
  bool changed();

 private:
  UniqueFd socket_;
  bool first_ = true;
};

/// `expand_listen_addresses` that lists the interfaces again only after they may have changed,
/// since listing them costs a dozen system calls and the status asks four times a second.
class ListenAddresses {
 public:
  /// Whether the interfaces changed since the last call.
  using ChangeCheck = std::function<bool()>;

  /// Expands with `interfaces`, asking `changed` first; the defaults are the system's.
  explicit ListenAddresses(InterfaceLister interfaces = system_interfaces,
                           ChangeCheck changed = nullptr);
  /// The expansion of `listen`, as `expand_listen_addresses` gives it now.
  std::vector<SocketAddress> expand(const SocketAddress& listen);

 private:
  std::mutex mutex_;
  InterfaceLister interfaces_;
  ChangeCheck changed_;
  std::optional<SocketAddress> listen_;
  std::vector<SocketAddress> addresses_;
};

}  // namespace quillet::runtime
