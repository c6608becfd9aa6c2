/*
 * Checks the hello's wire layout and the responder's acceptance rules. The table test encodes each
 * case, may corrupt one byte, and then expects either the same hello back or the translated
 * protocol_mismatch error.
 */
#include "transport/hello.hpp"

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"
#include "transport/test_nodes.hpp"

namespace quillet::transport {
namespace {

using testing::device;

TEST(HelloTest, EncodesFieldsAtTheirOffsets) {
  // The checks below expect device(1) and device(2) to encode as sixteen bytes of 1 and sixteen
  // bytes of 2.
  const HelloBytes bytes = encode_hello({device(1), device(2), HelloMode::Pairing});
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "QLET");
  EXPECT_EQ(bytes[4], 0x33);
  EXPECT_TRUE(std::all_of(bytes.begin() + 5, bytes.begin() + 21, [](uint8_t b) { return b == 1; }));
  EXPECT_TRUE(
      std::all_of(bytes.begin() + 21, bytes.begin() + 37, [](uint8_t b) { return b == 2; }));
  EXPECT_EQ(bytes[37], 2);
}

TEST(HelloTest, ResponderTakesUpOnlyHellosMeantForIt) {
  // The language is set so that the expected text from i18n::tr is rendered the same way as the
  // returned error.
  i18n::set_language("en");
  const DeviceId own = device(7);
  struct Case {
    const char* name;
    ConnectionHello hello;
    std::function<void(HelloBytes&)> damage;
    bool accepted;
  };
  // A no-op damage leaves the encoded bytes unchanged, so those cases test addressing and mode
  // alone.
  const auto keep = [](HelloBytes&) {};
  const Case cases[] = {
      {"paired to me", {device(1), own, HelloMode::Paired}, keep, true},
      {"pairing to me", {device(1), own, HelloMode::Pairing}, keep, true},
      {"pairing to anyone", {device(1), DeviceId::zero(), HelloMode::Pairing}, keep, true},
      {"paired to anyone", {device(1), DeviceId::zero(), HelloMode::Paired}, keep, false},
      {"paired to another", {device(1), device(8), HelloMode::Paired}, keep, false},
      {"pairing to another", {device(1), device(8), HelloMode::Pairing}, keep, false},
      {"bad magic", {device(1), own, HelloMode::Paired}, [](HelloBytes& b) { b[0] = 'q'; }, false},
      {"version 0x34",
       {device(1), own, HelloMode::Paired},
       [](HelloBytes& b) { b[4] = 0x34; },
       false},
      {"mode 1", {device(1), own, HelloMode::Paired}, [](HelloBytes& b) { b[37] = 1; }, false},
      {"mode 3", {device(1), own, HelloMode::Paired}, [](HelloBytes& b) { b[37] = 3; }, false},
  };
  for (const auto& c : cases) {
    HelloBytes bytes = encode_hello(c.hello);
    // Damage runs after encoding, so a corrupted magic, version or mode byte reaches accept_hello
    // directly.
    c.damage(bytes);
    const auto result = accept_hello(bytes, own);
    if (c.accepted) {
      ASSERT_TRUE(result.has_value()) << c.name;
      // An accepted hello must decode back to the exact fields it was built from, sender included.
      EXPECT_EQ(*result, c.hello) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().full_form(), i18n::tr("transport.protocol_mismatch")) << c.name;
    }
  }
}

}  // namespace
}  // namespace quillet::transport
