/*
 * Table tests for the pairing input rules: each case feeds fixed texts, a combo row and a nearby
 * count through keep_digits, is_blank, pair_ready, the sensitivity checks and submission, and
 * streams the case's text or name when a check fails.
 */
#include "window/input.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "lib/test_support.hpp"

namespace quillet::window {
namespace {

using testing::device;

TEST(KeepDigits, KeepsTheFirstAsciiDigitsOnly) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string expected;
  };
  // Only ASCII digits count: full-width and Arabic-Indic digits are dropped, and fewer than n
  // digits are returned as they are, so five digits stay five.
  const Case cases[] = {
      {"123 456-7", 6, "123456"},
      {" 1-2 3-4 5-6 7 ", 6, "123456"},
      {"12a34", 6, "1234"},
      {"１２３４５６", 6, ""},              // full-width digits
      {"\u0661\u0662\u0663456", 6, "456"},  // Arabic-Indic digits
      {"98765", 6, "98765"},
      {"123456", 3, "123"},
      {"", 6, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(keep_digits(c.text, c.n), c.expected) << c.text;
}

TEST(IsBlank, WhiteSpaceOfAnyKindIsBlank) {
  struct Case {
    std::string text;
    bool blank;
  };
  const Case cases[] = {
      {"", true},   {"   ", true},   {"\t \n", true}, {"\u3000", true}, {" 10.0.0.1 ", false},
      {"x", false}, {"\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_blank(c.text), c.blank) << c.text;
}

TEST(PairInputs, PairReadyAndComboSensitivity) {
  struct Case {
    const char* what;
    PairInputs inputs;
    uint8_t phase;
    bool pair;
    bool combo;
  };
  // Phase 2 plays no attempt here, while 0 and 1 are the looking and connecting cases, so
  // pair_sensitive is expected only where pair holds and the phase is 2; the combo turns
  // insensitive as soon as a non-blank address is typed or an attempt runs.
  const Case cases[] = {
      {"five digits", {"12345", "", -1, 0}, 2, false, true},
      {"six digits, nobody nearby", {"123456", "", -1, 0}, 2, true, true},
      {"six digits, one nearby", {"123456", "", -1, 1}, 2, true, true},
      {"two nearby, placeholder row", {"123456", "", 0, 2}, 2, false, true},
      {"two nearby, first device", {"123456", "", 1, 2}, 2, true, true},
      {"two nearby, last device", {"123456", "", 2, 2}, 2, true, true},
      {"two nearby, row past the list", {"123456", "", 3, 2}, 2, false, true},
      {"two nearby, blank address", {"123456", "   ", 0, 2}, 2, false, true},
      {"two nearby, typed address", {"123456", " 10.0.0.2 ", 0, 2}, 2, true, false},
      {"address but five digits", {"12345", "10.0.0.2", 0, 2}, 2, false, false},
      {"attempt looking", {"123456", "", 1, 2}, 0, true, false},
      {"attempt connecting", {"123456", "", 1, 2}, 1, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pair_ready(c.inputs), c.pair) << c.what;
    EXPECT_EQ(pair_sensitive(c.inputs, c.phase), c.pair && c.phase == 2) << c.what;
    EXPECT_EQ(combo_sensitive(c.inputs, c.phase), c.combo) << c.what;
  }
}

TEST(PairInputs, SubmissionCarriesDigitsRawAddressAndDevice) {
  const std::vector<DeviceId> none;
  const std::vector<DeviceId> one = {device(1)};
  const std::vector<DeviceId> two = {device(1), device(2)};
  using Submit = app::Command::SubmitPairing;
  struct Case {
    const char* what;
    PairInputs inputs;
    const std::vector<DeviceId>* ids;
    std::optional<Submit> expected;
  };
  // Rows count from 1 because row 0 is the placeholder, so row 2 of two ids picks device(2); the
  // address goes through untouched, spaces included, and a blank address with no device chosen
  // among two gives nothing.
  const Case cases[] = {
      {"nobody nearby", {"123456", "", -1, 0}, &none, Submit{"123456", "", std::nullopt}},
      {"the only device", {"123456", "", -1, 1}, &one, Submit{"123456", "", device(1)}},
      {"second row", {"123456", "", 2, 2}, &two, Submit{"123456", "", device(2)}},
      {"placeholder row", {"123456", "", 0, 2}, &two, std::nullopt},
      {"blank address counts as none", {"123456", "  ", 0, 2}, &two, std::nullopt},
      {"address kept exactly as typed",
       {"123456", " host:57321 ", 0, 2},
       &two,
       Submit{"123456", " host:57321 ", std::nullopt}},
      {"digits filtered", {"12-34 56", "", -1, 0}, &none, Submit{"123456", "", std::nullopt}},
      {"too few digits", {"12345", "10.0.0.1", -1, 0}, &none, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(submission(c.inputs, *c.ids), c.expected) << c.what;
}

}  // namespace
}  // namespace quillet::window
