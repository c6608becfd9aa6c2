/*
 * Exercises parse_address against a fixed fake interface table, so results do not depend on the
 * machine. Each accepted form is checked against an exact SocketAddress, and each refusal against
 * the translated text of its error key. One test uses the real system lookup and is skipped when
 * no interface is named lo. The last test calls require_unicast directly with port zero.
 */
#include "pairing/address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <map>
#include <string>

#include "i18n/i18n.hpp"

namespace quillet::pairing {
namespace {

using namespace std::string_literals;

// Interfaces as the tests see them, in place of the machine's own.
std::optional<uint32_t> fake_interfaces(std::string_view name) {
  // "4294967296" and "-1" are registered as names because neither parses as a scope number, so
  // these entries show such scopes falling back to the name lookup.
  static const std::map<std::string, uint32_t, std::less<>> indexes{
      {"eth0", 7}, {"4294967296", 9}, {"-1", 11}};
  const auto found = indexes.find(name);
  if (found == indexes.end()) return std::nullopt;
  return found->second;
}

// Builds an expected IPv6 address from text and fails the test if the text does not parse.
SocketAddress v6(std::string_view text, uint16_t port, uint32_t scope = 0) {
  std::array<uint8_t, 16> bytes;
  EXPECT_EQ(inet_pton(AF_INET6, std::string(text).c_str(), bytes.data()), 1);
  return SocketAddress::v6(bytes, port, 0, scope);
}

struct Accepted {
  std::string text;
  SocketAddress address;
};

TEST(ParseAddress, AcceptedForms) {
  const SocketAddress lan = SocketAddress::v4({192, 168, 1, 20}, 57321);
  const Accepted cases[] = {
      {"192.168.1.20", lan},
      {" \t192.168.1.20\n ", lan},
      {"\xc2\xa0"
       "192.168.1.20\xe3\x80\x80",
       lan},  // no-break and ideographic spaces
      {"192.168.1.20:8080", lan.with_port(8080)},
      {"255.255.255.255", SocketAddress::v4({255, 255, 255, 255}, 57321)},
      {"223.255.255.255:1", SocketAddress::v4({223, 255, 255, 255}, 1)},
      {"240.0.0.1", SocketAddress::v4({240, 0, 0, 1}, 57321)},
      {"127.0.0.1:65535", SocketAddress::v4({127, 0, 0, 1}, 65535)},
      {"fe80::1", v6("fe80::1", 57321)},
      {"fe80::1%3", v6("fe80::1", 57321, 3)},
      {"[fe80::1%3]:9000", v6("fe80::1", 9000, 3)},
      {"[fe80::1%eth0]:9000", v6("fe80::1", 9000, 7)},
      {"[fe80::1%eth0]", v6("fe80::1", 57321, 7)},
      {"fe80::1%eth0", v6("fe80::1", 57321, 7)},
      {"[fe80::1%eth0]:+80", v6("fe80::1", 80, 7)},
      {"[fe80::1%eth0]:00080", v6("fe80::1", 80, 7)},
      {"[fe80::1%+4]", v6("fe80::1", 57321, 4)},
      {"fe80::1%4294967295", v6("fe80::1", 57321, 4294967295)},
      {"fe80::1%4294967296", v6("fe80::1", 57321, 9)},  // too large: an interface name
      {"[fe80::1%-1]:5", v6("fe80::1", 5, 11)},
      {"[::1]:7000", v6("::1", 7000)},
      {"::ffff:224.0.0.1", v6("::ffff:224.0.0.1", 57321)},  // judged as IPv6
  };
  for (const auto& c : cases) {
    const auto parsed = parse_address(c.text, fake_interfaces);
    // The streamed message is evaluated only when the assertion fails, so parsed.error() is read
    // only when there is an error.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().full_form();
    EXPECT_EQ(*parsed, c.address) << c.text << " gave " << parsed->to_string();
  }
}

TEST(ParseAddress, Refusals) {
  const struct {
    std::string text;
    const char* key;
  } cases[] = {
      {"192.168.1.20:0", "address.unicast_required"},
      {"0.0.0.0", "address.unicast_required"},
      {"239.255.255.250:1900", "address.unicast_required"},
      {"224.0.0.1", "address.unicast_required"},
      {"::", "address.unicast_required"},
      {"[::]:80", "address.unicast_required"},
      {"ff02::1", "address.unicast_required"},
      {"[fe80::1%eth0]:0", "address.unicast_required"},
      {"[fe80::1%eth0]:65536", "address.invalid_format"},
      {"[fe80::1%eth0]:", "address.invalid_format"},
      {"[fe80::1%eth0]:+", "address.invalid_format"},
      {"[fe80::1%eth0]:-80", "address.invalid_format"},
      {"[fe80::1%eth0]:8x", "address.invalid_format"},
      {"[fe80::1%eth0]x", "address.invalid_format"},
      {"[fe80::1%eth0", "address.invalid_format"},
      {"[fe80::1%nosuchif]:9000", "address.invalid_format"},
      {"fe80::1%", "address.invalid_format"},
      {"[::1]", "address.invalid_format"},
      {"192.168.1.20%eth0", "address.invalid_format"},
      {"192.168.1.20:+80", "address.invalid_format"},
      {"192.168.01.20", "address.invalid_format"},
      {"example.com", "address.invalid_format"},
      {"example.com:80", "address.invalid_format"},
      {"", "address.invalid_format"},
      {" \t\xe2\x80\x83", "address.invalid_format"},
      {"1.2.3.4\0:80"s, "address.invalid_format"},
      {"fe80::1%eth0\0x"s, "address.invalid_format"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_address(c.text, fake_interfaces);
    // parsed->to_string() runs only when the assertion fails, which is when a value came back.
    ASSERT_FALSE(parsed.has_value()) << c.text << " gave " << parsed->to_string();
    // The error's full text must equal the key's translated text.
    EXPECT_EQ(parsed.error().full_form(), i18n::tr(c.key)) << c.text;
  }
}

TEST(ParseAddress, NamesTheMachinesOwnInterfaces) {
  // This test relies on the default system_interface_index and is skipped where no loopback
  // interface is named lo.
  const unsigned loopback = if_nametoindex("lo");
  if (loopback == 0) GTEST_SKIP() << "no loopback interface named lo";
  const auto parsed = parse_address("[fe80::1%lo]:9000");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().full_form();
  EXPECT_EQ(parsed->scope_id(), loopback);
  // A name no interface carries yields no index.
  EXPECT_FALSE(system_interface_index("quillet-none").has_value());
}

TEST(RequireUnicast, RefusesPortZeroForBothFamilies) {
  // Port zero is refused for IPv6 even with a scope, and the same address with port 1 passes.
  EXPECT_FALSE(require_unicast(v6("fe80::1", 0, 2)).has_value());
  EXPECT_FALSE(require_unicast(SocketAddress::v4({10, 0, 0, 1}, 0)).has_value());
  EXPECT_TRUE(require_unicast(v6("fe80::1", 1, 2)).has_value());
}

}  // namespace
}  // namespace quillet::pairing
