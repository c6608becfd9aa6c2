/*
 * Tests SocketAddress's text form, parser, ordering and sockaddr conversion. Each round-trip test
 * turns a value into text or a sockaddr and back, then compares the result with the original
 * through operator==, which checks every field.
 */
#include "lib/socket_address.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace quillet {
namespace {

// Builds the 16 address bytes from up to eight 16-bit groups, high byte first as in network order.
// Groups left out stay zero, so v6_bytes({}) gives the unspecified address "::".
std::array<uint8_t, 16> v6_bytes(std::initializer_list<uint16_t> groups) {
  std::array<uint8_t, 16> out{};
  size_t i = 0;
  for (uint16_t g : groups) {
    out[i++] = static_cast<uint8_t>(g >> 8);
    out[i++] = static_cast<uint8_t>(g & 0xff);
  }
  return out;
}

TEST(SocketAddress, TextFormAndParseRoundTrip) {
  struct Case {
    SocketAddress address;
    const char* text;
  };
  const Case cases[] = {
      {SocketAddress::v4({10, 0, 0, 1}, 57321), "10.0.0.1:57321"},
      {SocketAddress::v4({0, 0, 0, 0}, 0), "0.0.0.0:0"},
      {SocketAddress::v6(v6_bytes({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 57321, 0, 3),
       "[fe80::1%3]:57321"},
      {SocketAddress::v6(v6_bytes({0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x0001}), 80),
       "[::ffff:192.168.0.1]:80"},
      {SocketAddress::v6(v6_bytes({}), 1), "[::]:1"},
      {SocketAddress::v6(v6_bytes({0, 0, 0, 0, 0, 0, 0, 1}), 1), "[::1]:1"},
      // IPv4-compatible addresses are plain hexadecimal groups, not dotted.
      {SocketAddress::v6(v6_bytes({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}), 1), "[::102:304]:1"},
      // A single zero group is not compressed; of two equal runs the first is.
      {SocketAddress::v6(v6_bytes({1, 0, 2, 3, 4, 5, 6, 7}), 2), "[1:0:2:3:4:5:6:7]:2"},
      {SocketAddress::v6(v6_bytes({1, 0, 0, 2, 0, 0, 3, 4}), 2), "[1::2:0:0:3:4]:2"},
      {SocketAddress::v6(v6_bytes({1, 0, 0, 2, 0, 0, 0, 4}), 2), "[1:0:0:2::4]:2"},
      {SocketAddress::v6(v6_bytes({0xABCD, 0x0DEF, 0, 0, 0, 0, 0, 0}), 2), "[abcd:def::]:2"},
      // The longest form: 39-character address, 10-digit scope, 5-digit port.
      {SocketAddress::v6(v6_bytes({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xfffe}),
                         65535, 0, 4294967295U),
       "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe%4294967295]:65535"},
  };
  // Each case checks both directions. to_string must give the exact text, and parsing that text
  // must give back an equal address, with flow info and scope id included.
  for (const Case& c : cases) {
    EXPECT_EQ(c.address.to_string(), c.text);
    const auto parsed = SocketAddress::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.address) << c.text;
  }
  // The last case is the widest text form: 1 bracket + 39 address + 1 percent sign + 10 scope
  // digits + 1 bracket + 1 colon + 5 port digits = 58 characters.
  EXPECT_EQ(std::string(cases[std::size(cases) - 1].text).size(), 58u);
}

// Each refused text breaks one rule of the form: a missing, empty, out-of-range or signed port; a
// leading zero; a missing octet; IPv6 without brackets; a named or empty scope; IPv4 in brackets;
// a host name; or a leading blank.
TEST(SocketAddress, ParseRefusesOtherTexts) {
  for (const char* text : {"", "10.0.0.1", "10.0.0.1:", "10.0.0.1:65536", "10.0.0.01:1", "1.2.3:4",
                           "::1:80", "[::1]", "[::1]80", "[::1%eth0]:80", "[::1%]:80",
                           "[1.2.3.4]:5", "[::1]:-1", "host:80", " 10.0.0.1:1", "10.0.0.1:+1"}) {
    EXPECT_FALSE(SocketAddress::parse(text).has_value()) << text;
  }
  // These views are given explicit lengths that include a NUL and the bytes after it, so the
  // parser must refuse the whole view rather than stop at the NUL.
  EXPECT_FALSE(SocketAddress::parse(std::string_view("1.2.3.4\0junk:80", 16)).has_value());
  EXPECT_FALSE(SocketAddress::parse(std::string_view("[::1\0junk]:80", 14)).has_value());
}

TEST(SocketAddress, OrderPutsIpv4FirstThenBytesPortFlowScope) {
  const auto v6 = [](uint16_t last, uint16_t port, uint32_t flow, uint32_t scope) {
    return SocketAddress::v6(v6_bytes({0, 0, 0, 0, 0, 0, 0, last}), port, flow, scope);
  };
  const std::vector<SocketAddress> sorted = {
      SocketAddress::v4({9, 0, 0, 0}, 9),
      SocketAddress::v4({10, 0, 0, 1}, 1),
      SocketAddress::v4({10, 0, 0, 1}, 2),
      v6(0, 9, 9, 9),
      v6(1, 1, 9, 9),
      v6(1, 2, 0, 9),
      v6(1, 2, 1, 0),
      v6(1, 2, 1, 1),
  };
  // The list is reversed before sorting, so the comparison must reorder every pair. The IPv6
  // entries differ in one field at a time, which shows that bytes outrank port, port outranks flow
  // info and flow info outranks scope id.
  std::vector<SocketAddress> shuffled(sorted.rbegin(), sorted.rend());
  std::ranges::sort(shuffled);
  EXPECT_EQ(shuffled, sorted);
  // Only the scope id differs here, so equality must look at that field too.
  EXPECT_NE(v6(1, 2, 1, 0), v6(1, 2, 1, 1));
}

// Each address goes out through to_sockaddr and back through from_sockaddr with the returned
// length. The IPv6 case has nonzero flow info and scope id, to show that both survive the
// conversion.
TEST(SocketAddress, SockaddrRoundTrip) {
  for (const SocketAddress& address :
       {SocketAddress::v4({127, 0, 0, 1}, 57321),
        SocketAddress::v6(v6_bytes({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 443, 7, 3)}) {
    sockaddr_storage storage;
    const socklen_t length = address.to_sockaddr(storage);
    const auto back =
        SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, address);
  }
}

}  // namespace
}  // namespace quillet
