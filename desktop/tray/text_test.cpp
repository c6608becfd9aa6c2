/*
 * Tests the tray text functions against the English and Chinese catalogues. Each test builds an
 * app state from initial_state and sets only the status fields that the text under test reads. The
 * fixture sets the language to English before and after every test, so a test that switches
 * language cannot leak into the next one.
 */
#include "tray/text.hpp"

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"

namespace quillet::tray {
namespace {

// Builds a peer row whose id differs only in its first byte, which is enough to tell rows apart.
runtime::PeerStatus peer(std::string name, uint8_t first, bool online) {
  runtime::PeerStatus row{.name = std::move(name), .id = {}, .online = online};
  row.id.bytes[0] = first;
  return row;
}

class TrayText : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_language("en"); }
  // Restores English even when a test switched language and then failed midway.
  void TearDown() override { i18n::set_language("en"); }
};

TEST_F(TrayText, ClockTextPadsMinutesAndSeconds) {
  struct Case {
    uint64_t seconds;
    ClockText expected;
  };
  // The 6000 case checks that minutes grow past two digits rather than wrapping at an hour.
  const Case cases[] = {
      {0, {"00", "00"}},   {5, {"00", "05"}},   {65, {"01", "05"}},
      {120, {"02", "00"}}, {119, {"01", "59"}}, {6000, {"100", "00"}},
  };
  for (const Case& c : cases) EXPECT_EQ(clock_text(c.seconds), c.expected) << c.seconds;
}

TEST_F(TrayText, CountdownAndCodeLine) {
  struct Case {
    std::optional<std::string> code;
    std::optional<std::string> error;
    uint64_t seconds;
    std::string countdown;
    std::string code_line;
  };
  // The third case shows an error is ignored while a code is present. The last two show that,
  // without a code, the code line picks "generating" or "unavailable" by the error alone.
  const Case cases[] = {
      {"042917", std::nullopt, 65, "Refreshes in 01:05", "042917 · refreshes in 01:05"},
      {"042917", std::nullopt, 120, "Refreshes in 02:00", "042917 · refreshes in 02:00"},
      {"042917", "Wrong code", 9, "Refreshes in 00:09", "042917 · refreshes in 00:09"},
      {std::nullopt, std::nullopt, 30, "", "Generating…"},
      {std::nullopt, "Wrong code", 0, "", "Pairing code unavailable"},
  };
  for (const Case& c : cases) {
    app::AppState state = app::initial_state(false);
    state.status.pairing_code = c.code;
    state.status.pairing_error = c.error;
    state.status.code_seconds_left = c.seconds;
    EXPECT_EQ(countdown_text(state), c.countdown) << c.seconds;
    EXPECT_EQ(code_line_text(state), c.code_line) << c.seconds;
  }
}

// The Chinese templates put the time first, so this checks that placeholders are filled by name
// rather than by position.
TEST_F(TrayText, ChineseCountdownKeepsTheNumbers) {
  i18n::set_language("zh");
  app::AppState state = app::initial_state(false);
  state.status.pairing_code = "042917";
  state.status.code_seconds_left = 65;
  EXPECT_EQ(countdown_text(state), "01:05 后自动更新");
  EXPECT_EQ(code_line_text(state), "042917 · 01:05 后更新");
}

TEST_F(TrayText, StatusLineCountsOnlinePeers) {
  struct Case {
    std::vector<runtime::PeerStatus> peers;
    std::string expected;
  };
  // Offline peers still count toward the total, so one online peer of two gives "Connected 1 / 2".
  const Case cases[] = {
      {{}, "Not paired"},
      {{peer("Desk", 1, true), peer("Laptop", 2, false)}, "Connected 1 / 2"},
      {{peer("Desk", 1, false)}, "Connected 0 / 1"},
  };
  for (const Case& c : cases) {
    app::AppState state = app::initial_state(false);
    state.status.peers = c.peers;
    EXPECT_EQ(status_text(state), c.expected);
  }
}

TEST_F(TrayText, PeerLabelNamesTheOnlineState) {
  EXPECT_EQ(peer_label(peer("Desk", 1, true)), "Desk · Online");
  EXPECT_EQ(peer_label(peer("Desk", 1, false)), "Desk · Offline");
}

}  // namespace
}  // namespace quillet::tray
