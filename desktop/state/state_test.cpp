/*
 * Checks the AppState helpers against fixed inputs. Tests that read translated text set the
 * interface language first. Tests that change it set "en" again at the end, so a later test that
 * relies on English is not affected.
 */
#include "state/state.hpp"

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"

namespace quillet::app {
namespace {

// Sets only the first two id bytes, so rows built with different first values get different ids
// and hex prefixes.
runtime::PeerStatus row(std::string name, uint8_t first, bool online = false) {
  runtime::PeerStatus peer{.name = std::move(name), .id = {}, .online = online};
  peer.id.bytes[0] = first;
  peer.id.bytes[1] = 0xcd;
  return peer;
}

TEST(AppState, StartValues) {
  // Setting "zh" before initial_state shows that the locale is copied from i18n at creation time.
  i18n::set_language("zh");
  const AppState state = initial_state(true);
  EXPECT_EQ(state.locale, "zh");
  EXPECT_TRUE(state.autostart_enabled);
  EXPECT_FALSE(state.update_check_running);
  EXPECT_FALSE(state.manual_address_shown);
  EXPECT_EQ(state.view, View::AddDevice);
  EXPECT_EQ(state.status.attempt_phase, runtime::kNoAttempt);
  EXPECT_EQ(state.status.code_seconds_left, 0u);
  i18n::set_language("en");
}

TEST(AppState, PairingCodeText) {
  i18n::set_language("en");
  AppState state = initial_state(false);
  EXPECT_EQ(pairing_code_text(state), "Generating…");
  state.status.pairing_code = "042917";
  EXPECT_EQ(pairing_code_text(state), "042 917");
}

TEST(AppState, DeviceLabelsTellEqualNamesApart) {
  AppState state = initial_state(false);
  state.status.nearby = {row("Desk", 0xab), row("Desk", 0x12), row("Laptop", 0x77)};
  // Both "Desk" rows get a hex suffix because the name repeats in nearby; the single "Laptop" row
  // keeps its bare name.
  EXPECT_EQ(device_label(state, state.status.nearby[0]), "Desk · abcd00");
  EXPECT_EQ(device_label(state, state.status.nearby[1]), "Desk · 12cd00");
  EXPECT_EQ(device_label(state, state.status.nearby[2]), "Laptop");
}

TEST(AppState, StatusRowsEqual) {
  const std::vector<runtime::PeerStatus> base = {row("A", 1, true), row("B", 2)};
  struct Case {
    const char* what;
    std::vector<runtime::PeerStatus> other;
    bool equal;
  };
  // Each case changes one compared field of the first row relative to base, so a false result can
  // be pinned to that field.
  const Case cases[] = {
      {"same", base, true},
      {"online flag", {row("A", 1, false), row("B", 2)}, false},
      {"id", {row("A", 3, true), row("B", 2)}, false},
      {"name bytes", {row("a", 1, true), row("B", 2)}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(status_rows_equal(base, c.other), c.equal) << c.what;
}

}  // namespace
}  // namespace quillet::app
