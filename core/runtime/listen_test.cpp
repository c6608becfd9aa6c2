#include "runtime/listen.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quillet::runtime {
namespace {

SocketAddress address(std::string_view text) {
  const auto parsed = SocketAddress::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(SocketAddress{});
}

InterfaceAddress entry(std::string name, std::optional<uint32_t> index, bool running,
                       std::string_view ip) {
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
  EXPECT_EQ(texts(expand_listen_addresses(address("[::1]:57321"), broken)),
            std::vector<std::string>{"[::1]:57321"});
}

TEST(ListenAddresses, SystemListHasLoopbackButExpansionLeavesItOut) {
  const auto listed = system_interfaces();
  ASSERT_TRUE(listed) << listed.error().full_form();
  const bool has_loopback = std::ranges::any_of(*listed, [](const InterfaceAddress& e) {
    return e.address == address("127.0.0.1:0") && e.running && e.index.has_value();
  });
  EXPECT_TRUE(has_loopback);
  for (const auto& expanded : expand_listen_addresses(address("[::]:9"))) {
    EXPECT_NE(expanded.to_string(), "127.0.0.1:9");
    EXPECT_NE(expanded.to_string(), "[::1]:9");
  }
}

}  // namespace
}  // namespace quillet::runtime
