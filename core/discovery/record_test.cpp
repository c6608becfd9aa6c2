/*
 * Unit tests for the record helpers. They cover the fields and TXT order of a built record, how
 * the listen address decides its addresses and family, the name-length limit, address scoping and
 * deduplication, and each outcome of `record_change`.
 */
#include "discovery/record.hpp"

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"

namespace quillet::discovery {
namespace {

// Id byte i is set to i, so the hex id is 000102…0f.
DeviceConfig config_named(std::string name) {
  DeviceConfig config;
  for (size_t i = 0; i < config.id.bytes.size(); ++i) config.id.bytes[i] = static_cast<uint8_t>(i);
  config.name = std::move(name);
  return config;
}

// The result of `parse` is dereferenced unchecked, so every text passed in must be a valid socket
// address.
SocketAddress address(std::string_view text) {
  return *SocketAddress::parse(text);
}

TEST(BuildServiceRecordTest, CarriesIdentityAndTxtInOrder) {
  const auto record = build_service_record(config_named("Desk"), address("[::]:57321"), false);
  ASSERT_TRUE(record.has_value());
  const std::string hex = "000102030405060708090a0b0c0d0e0f";
  EXPECT_EQ(record->service_type, "_quillet._tcp.local.");
  EXPECT_EQ(record->instance_name, hex);
  EXPECT_EQ(record->host_name, "quillet-" + hex + ".local.");
  EXPECT_EQ(record->port, 57321);
  const std::vector<TxtProperty> txt = {
      {"id", hex}, {"name", "Desk"}, {"protocol", "4"}, {"pairing", ""}};
  EXPECT_EQ(record->txt, txt);

  // Setting the pairing flag changes only the last TXT property.
  const auto pairing = build_service_record(config_named("Desk"), address("[::]:57321"), true);
  ASSERT_TRUE(pairing.has_value());
  EXPECT_EQ(pairing->txt.back(), (TxtProperty{"pairing", "digits-v1"}));
}

TEST(BuildServiceRecordTest, AddressesAndFamiliesFollowTheListenAddress) {
  struct Case {
    std::string_view listen;
    std::vector<SocketAddress> addresses;
    bool ipv4_only;
  };
  // Unspecified listen addresses give no addresses. An IPv4-mapped v6 address is not IPv4-only.
  const Case cases[] = {
      {"[::]:1", {}, false},
      {"0.0.0.0:2", {}, true},
      {"192.168.1.5:3", {address("192.168.1.5:0")}, true},
      {"[2001:db8::7]:4", {address("[2001:db8::7]:0")}, false},
      {"[::ffff:10.0.0.1]:5", {address("[::ffff:10.0.0.1]:0")}, false},
  };
  for (const Case& c : cases) {
    const auto record = build_service_record(config_named("x"), address(c.listen), false);
    ASSERT_TRUE(record.has_value()) << c.listen;
    EXPECT_EQ(record->addresses, c.addresses) << c.listen;
    EXPECT_EQ(record->ipv4_only, c.ipv4_only) << c.listen;
    EXPECT_EQ(record->port, address(c.listen).port()) << c.listen;
  }
}

TEST(BuildServiceRecordTest, RefusesANameThatDoesNotFitOneTxtString) {
  // Fixes the language so the error text below is the English one.
  i18n::set_language("en");
  // 250 bytes is exactly `kMaxNameBytes`, the last length accepted.
  EXPECT_TRUE(build_service_record(config_named(std::string(250, 'n')), address("[::]:1"), false));
  const auto record =
      build_service_record(config_named(std::string(251, 'n')), address("[::]:1"), false);
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().full_form(),
            "The device name is too long to advertise on the local network (at most 250 bytes)");
}

TEST(ServiceAddressesTest, AddsPortScopesLinkLocalSortsAndDeduplicates) {
  ResolvedService service;
  service.port = 4000;
  service.addresses = {
      {address("[2001:db8::1]:0"), 7}, {address("[fe80::1]:0"), 3}, {address("10.0.0.9:0"), 3},
      {address("[febf::2]:0"), 5},     {address("[fec0::3]:0"), 5}, {address("10.0.0.2:0"), 3},
      {address("10.0.0.9:0"), 4},      {address("[fe80::1]:0"), 6},
  };
  // IPv4 comes before IPv6, and the two fe80::1 entries are told apart only by scope.
  const std::vector<SocketAddress> expected = {
      address("10.0.0.2:4000"),    address("10.0.0.9:4000"),    address("[2001:db8::1]:4000"),
      address("[fe80::1%3]:4000"), address("[fe80::1%6]:4000"), address("[febf::2%5]:4000"),
      address("[fec0::3]:4000"),
  };
  EXPECT_EQ(service_addresses(service), expected);
}

TEST(RecordChangeTest, APublishedRecordChangesOnlyOnceEstablishedAndInPlaceWhenOnlyTxtDiffers) {
  const auto plain = *build_service_record(config_named("Desk"), address("[::]:57321"), false);
  const auto inviting = *build_service_record(config_named("Desk"), address("[::]:57321"), true);
  // This record differs in port as well as pairing, so once established it must be registered
  // afresh.
  const auto other_port = *build_service_record(config_named("Desk"), address("[::]:1"), true);
  struct Case {
    std::string what;
    std::optional<ServiceRecord> published;
    bool established;
    ServiceRecord wanted;
    RecordChange change;
  };
  using enum RecordChange;
  // Each change waits while probed. Once established, a pairing-only change updates the TXT in
  // place.
  const std::vector<Case> cases = {
      {"nothing published", std::nullopt, false, plain, Register},
      {"the same, probed", plain, false, plain, None},
      {"the same, established", plain, true, plain, None},
      {"pairing mark while probed", plain, false, inviting, Wait},
      {"pairing mark once established", plain, true, inviting, UpdateTxt},
      {"port while probed", plain, false, other_port, Wait},
      {"port once established", plain, true, other_port, Register},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(record_change(c.published, c.established, c.wanted), c.change) << c.what;
  }
}

}  // namespace
}  // namespace quillet::discovery
