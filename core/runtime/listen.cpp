/*
 * Works out the addresses another computer could type to reach a listen address. A specified IP is
 * returned as given. For an unspecified one, `system_interfaces` reads the interface list,
 * `interface_addresses` keeps the running, non-loopback entries that `usable_interface_address`
 * accepts, and `expand_listen_addresses` sorts them and drops duplicates. `ListenAddresses` caches
 * that result under a mutex and lists the interfaces again only when the change check, by default
 * an `InterfaceChanges` reading kernel notices from a route netlink socket, says something may
 * have changed, or when the listen address differs.
 */
#include "runtime/listen.hpp"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

namespace quillet::runtime {
namespace {

bool is_unspecified(const SocketAddress& address) {
  if (address.is_v4()) return address.v4_bytes() == std::array<uint8_t, 4>{};
  return address.v6_bytes() == std::array<uint8_t, 16>{};
}

bool is_v6_loopback(const SocketAddress& address) {
  std::array<uint8_t, 16> loopback{};
  loopback[15] = 1;
  return address.v6_bytes() == loopback;
}

bool is_loopback(const SocketAddress& address) {
  return address.is_v4() ? address.v4_bytes()[0] == 127 : is_v6_loopback(address);
}

}  // namespace

Result<std::vector<InterfaceAddress>> system_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail_os();
  // Frees the list on every return path, including the early `continue`s and a throwing
  // `push_back`.
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    // Only IPv4 and IPv6 entries have a known sockaddr size; entries of any other family get 0 and
    // are skipped.
    const socklen_t length = family == AF_INET    ? sizeof(sockaddr_in)
                             : family == AF_INET6 ? sizeof(sockaddr_in6)
                                                  : 0;
    if (length == 0) continue;
    const auto address = SocketAddress::from_sockaddr(entry->ifa_addr, length);
    if (!address) continue;
    // `if_nametoindex` gives 0 when it finds no index, which becomes an absent index.
    const unsigned index = ::if_nametoindex(entry->ifa_name);
    out.push_back(InterfaceAddress{entry->ifa_name,
                                   index != 0 ? std::optional<uint32_t>(index) : std::nullopt,
                                   (entry->ifa_flags & IFF_RUNNING) != 0, *address});
  }
  return out;
}

std::optional<SocketAddress> usable_interface_address(const SocketAddress& listen,
                                                      const InterfaceAddress& entry) {
  const SocketAddress& address = entry.address;
  if (address.is_v4()) {
    const uint8_t first = address.v4_bytes()[0];
    // Masking the high nibble matches 224 through 239, the multicast range. For example, 239 &
    // 0xf0 = 0xe0 = 224 is dropped, while 223 & 0xf0 = 0xd0 is kept.
    if (is_unspecified(address) || first == 127 || (first & 0xf0) == 224) return std::nullopt;
    // IPv4 addresses are kept for a listen address of either family; only IPv6 addresses depend on
    // `listen` being IPv6.
    return SocketAddress::v4(address.v4_bytes(), listen.port());
  }
  if (!listen.is_v6()) return std::nullopt;
  const auto& bytes = address.v6_bytes();
  if (is_unspecified(address) || is_v6_loopback(address) || bytes[0] == 0xff) return std::nullopt;
  // Matches fe80::/10: the first byte is 0xfe and the top two bits of the second are 10.
  const bool link_local = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
  if (link_local && !entry.index) return std::nullopt;
  // The scope id is set only for link-local addresses, where it names the interface (fe80::1 on
  // index 2 prints as [fe80::1%2]); every other address gets scope 0.
  return SocketAddress::v6(bytes, listen.port(), 0, link_local ? *entry.index : 0);
}

std::vector<SocketAddress> interface_addresses(const SocketAddress& listen,
                                               const InterfaceLister& interfaces) {
  std::vector<SocketAddress> out;
  auto entries = interfaces();
  // A list that cannot be read gives no addresses rather than an error.
  if (!entries) return out;
  for (const InterfaceAddress& entry : *entries) {
    if (!entry.running || is_loopback(entry.address)) continue;
    if (auto usable = usable_interface_address(listen, entry)) out.push_back(*usable);
  }
  return out;
}

std::vector<SocketAddress> expand_listen_addresses(const SocketAddress& listen,
                                                   const InterfaceLister& interfaces) {
  // A specified address is returned without listing anything, even if its interface is down or the
  // list cannot be read.
  if (!is_unspecified(listen)) return {listen};
  std::vector<SocketAddress> out = interface_addresses(listen, interfaces);
  std::ranges::sort(out);
  // `unique` only merges neighbours, so it needs the sort first; together they make an IP that
  // sits on two interfaces appear once.
  const auto [first, last] = std::ranges::unique(out);
  out.erase(first, last);
  return out;
}

InterfaceChanges::InterfaceChanges()
    : socket_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE)) {
  if (!socket_) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Subscribes to link changes and to IPv4 and IPv6 address changes.
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    // With no socket, `changed` reports a change on every look, so the caller falls back to
    // listing every time.
    socket_.reset();
  }
}

bool InterfaceChanges::changed() {
  // `exchange` makes only the first look count as a change on that ground alone.
  bool changed = std::exchange(first_, false) || !socket_;
  if (!socket_) return true;
  // The notices are only counted, never parsed: any of them means "list again".
  char buffer[8192];
  while (true) {
    // Reads until the queue is empty, so one look consumes all notices that arrived since the last
    // one.
    const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      changed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return changed;
    return true;  // notices lost (ENOBUFS) or the socket failed: list again to be sure
  }
}

ListenAddresses::ListenAddresses(InterfaceLister interfaces, ChangeCheck changed)
    : interfaces_(std::move(interfaces)), changed_(std::move(changed)) {
  if (!changed_) {
    // The default change source is built here, in a `shared_ptr`, so the `std::function` stays
    // copyable while sharing one socket.
    changed_ = [notices = std::make_shared<InterfaceChanges>()] { return notices->changed(); };
  }
}

std::vector<SocketAddress> ListenAddresses::expand(const SocketAddress& listen) {
  // A specified address bypasses the lock, the change check and the cache.
  if (!is_unspecified(listen)) return {listen};
  std::lock_guard lock(mutex_);
  // Asked before listing: a change while listing leaves a notice for the next call.
  if (changed_() || listen_ != listen) {
    // For example, a cached `[::]:9` expansion asked for `[::]:10` is listed again even when no
    // notice came, because only `listen_` differs.
    addresses_ = expand_listen_addresses(listen, interfaces_);
    listen_ = listen;
  }
  return addresses_;
}

}  // namespace quillet::runtime
