/*
 * Checks the listen-address expansion against fixed interface tables, against a list that cannot
 * be read and against the real system. It also counts how often `ListenAddresses` lists the
 * interfaces, and sees kernel notices arrive in a private network namespace. Small helpers turn
 * address texts into `SocketAddress` values and back, so that each case reads as text.
 */
#include "runtime/listen.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace quillet::runtime {
namespace {

SocketAddress address(std::string_view text) {
  const auto parsed = SocketAddress::parse(text);
  EXPECT_TRUE(parsed) << text;
  // A text that does not parse fails the expectation and yields a default address, so the test
  // goes on instead of crashing.
  return parsed.value_or(SocketAddress{});
}

InterfaceAddress entry(std::string name, std::optional<uint32_t> index, bool running,
                       std::string_view ip) {
  // Only the IP of the text matters here; `InterfaceAddress.address` ignores its port.
  return InterfaceAddress{std::move(name), index, running, address(ip)};
}

std::vector<std::string> texts(const std::vector<SocketAddress>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.to_string());
  return out;
}

// A computer with loopback, 192.168.1.20, fe80::1 and 2001:db8::5 (interface index 2); the
// system lists them out of order.
const std::vector<InterfaceAddress> kComputer = {
    entry("lo", 1, true, "127.0.0.1:0"),      entry("lo", 1, true, "[::1]:0"),
    entry("eth0", 2, true, "[fe80::1]:0"),    entry("eth0", 2, true, "[2001:db8::5]:0"),
    entry("eth0", 2, true, "192.168.1.20:0"),
};

struct ExpandCase {
  std::string name;
  std::string listen;
  std::vector<InterfaceAddress> interfaces;
  std::vector<std::string> expected;
};

TEST(ListenAddresses, Expansion) {
  const std::vector<ExpandCase> cases = {
      {"ipv6 wildcard",
       "[::]:57321",
       kComputer,
       {"192.168.1.20:57321", "[2001:db8::5]:57321", "[fe80::1%2]:57321"}},
      {"ipv4 wildcard gets no ipv6", "0.0.0.0:57321", kComputer, {"192.168.1.20:57321"}},
      {"specified address unchanged even when down",
       "192.168.1.20:57321",
       {entry("eth0", 2, false, "192.168.1.20:0")},
       {"192.168.1.20:57321"}},
      {"same ipv4 on two interfaces once",
       "[::]:7",
       {entry("eth1", 3, true, "10.0.0.9:0"), entry("eth0", 2, true, "10.0.0.9:0")},
       {"10.0.0.9:7"}},
      {"link-local without index left out",
       "[::]:7",
       {entry("ppp0", std::nullopt, true, "[fe80::1]:0"),
        entry("ppp0", std::nullopt, true, "[2001:db8::1]:0")},
       {"[2001:db8::1]:7"}},
      {"interface not running contributes nothing",
       "[::]:7",
       {entry("eth0", 2, false, "192.168.1.20:0"), entry("eth0", 2, false, "[2001:db8::5]:0")},
       {}},
      {"unspecified, loopback and multicast dropped",
       "[::]:7",
       {entry("x", 4, true, "0.0.0.0:0"), entry("x", 4, true, "127.0.1.1:0"),
        entry("x", 4, true, "224.0.0.251:0"), entry("x", 4, true, "239.1.1.1:0"),
        entry("x", 4, true, "[::]:0"), entry("x", 4, true, "[ff02::fb]:0"),
        entry("x", 4, true, "223.255.255.255:0")},
       {"223.255.255.255:7"}},
      {"global ipv6 has no scope",
       "[::]:7",
       {entry("eth0", 5, true, "[fd00::1]:0")},
       {"[fd00::1]:7"}},
  };
  // The expected lists follow the sorted order of the addresses, not the order of the table: IPv4
  // first, then 2001:db8::5 before fe80::1.
  for (const auto& c : cases) {
    const auto lister = [&]() -> Result<std::vector<InterfaceAddress>> { return c.interfaces; };
    EXPECT_EQ(texts(expand_listen_addresses(address(c.listen), lister)), c.expected) << c.name;
  }
}

TEST(ListenAddresses, UnreadableInterfaceListGivesNothing) {
  const auto broken = []() -> Result<std::vector<InterfaceAddress>> {
    return fail(Error::os(EACCES));
  };
  EXPECT_TRUE(expand_listen_addresses(address("[::]:57321"), broken).empty());
  // A specified address never consults the lister, so its failure does not matter.
  EXPECT_EQ(texts(expand_listen_addresses(address("[::1]:57321"), broken)),
            std::vector<std::string>{"[::1]:57321"});
}

TEST(ListenAddresses, SystemListHasLoopbackButExpansionLeavesItOut) {
  // Depends on the machine having a running loopback interface with an index.
  const auto listed = system_interfaces();
  ASSERT_TRUE(listed) << listed.error().full_form();
  const bool has_loopback = std::ranges::any_of(*listed, [](const InterfaceAddress& e) {
    return e.address == address("127.0.0.1:0") && e.running && e.index.has_value();
  });
  EXPECT_TRUE(has_loopback);
  // Uses the default `system_interfaces` lister, so the whole real path is exercised.
  for (const auto& expanded : expand_listen_addresses(address("[::]:9"))) {
    EXPECT_NE(expanded.to_string(), "127.0.0.1:9");
    EXPECT_NE(expanded.to_string(), "[::1]:9");
  }
}

// The status asks for the addresses four times a second: the interfaces are listed again only
// when they may have changed, or for another listen address.
TEST(ListenAddresses, ListedAgainOnlyAfterAChange) {
  std::vector<InterfaceAddress> system = kComputer;
  int listings = 0;
  bool changed = true;
  // The lister counts its calls, and the check reports each change once, because `exchange` clears
  // the flag it reads.
  ListenAddresses addresses(
      [&]() -> Result<std::vector<InterfaceAddress>> {
        ++listings;
        return system;
      },
      [&] { return std::exchange(changed, false); });
  const std::vector<std::string> first = {"192.168.1.20:9", "[2001:db8::5]:9", "[fe80::1%2]:9"};
  const struct {
    std::string step;
    std::string listen;
    bool change;
    int listings;
    std::vector<std::string> expected;
  } steps[] = {
      {"first look", "[::]:9", true, 1, first},
      {"nothing changed", "[::]:9", false, 1, first},
      {"an address came", "[::]:9", true, 2, {"10.0.0.7:9", "192.168.1.20:9", "[2001:db8::5]:9",
                                              "[fe80::1%2]:9"}},
      {"another port", "[::]:10", false, 3, {"10.0.0.7:10", "192.168.1.20:10",
                                             "[2001:db8::5]:10", "[fe80::1%2]:10"}},
      {"a given address needs no list", "192.168.1.20:9", true, 3, {"192.168.1.20:9"}},
  };
  for (const auto& step : steps) {
    // The new address is added just before the step that reports a change.
    if (step.step == "an address came") system.push_back(entry("eth1", 3, true, "10.0.0.7:0"));
    changed = step.change;
    EXPECT_EQ(texts(addresses.expand(address(step.listen))), step.expected) << step.step;
    EXPECT_EQ(listings, step.listings) << step.step;
  }
}

// The kernel's notices, in a network namespace of the test's own where nothing else changes.
TEST(ListenAddresses, KernelNoticesTellAnInterfaceChange) {
  // A private network namespace needs root; other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  std::vector<bool> looks;
  std::string problem;
  // The namespace is unshared on a separate thread, so only that thread moves into it and the rest
  // of the test process keeps its network.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      problem = std::strerror(errno);
      return;
    }
    // Created after `unshare`, so its netlink socket watches the new namespace only, where nothing
    // else changes.
    InterfaceChanges changes;
    looks.push_back(changes.changed());
    // Expected: true for the first look, then false, since no notice arrived in between.
    looks.push_back(changes.changed());
    // Bringing loopback up changes its flags and gives it its addresses.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    request.ifr_flags = IFF_UP;
    // The errno text is recorded, so a failed `socket` or `ioctl` surfaces in the `ASSERT_EQ`
    // below.
    if (fd < 0 || ::ioctl(fd, SIOCSIFFLAGS, &request) != 0) problem = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    looks.push_back(changes.changed());
    // Expected: true after bringing loopback up, then false, since that look drained every notice.
    looks.push_back(changes.changed());
  }).join();
  ASSERT_EQ(problem, "");
  EXPECT_EQ(looks, (std::vector<bool>{true, false, true, false}));
}

}  // namespace
}  // namespace quillet::runtime
