/*
 * Tests the window's pure decisions against states derived from one base: the fixture pins the
 * language to English so translated texts compare, base builds a state for a view with two nearby
 * peers, and each table case copies it, applies one change and checks needs_rebuild,
 * keeps_typed_input, status_line, shrink_due or the plans that plan_view builds.
 */
#include "window/model.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "i18n/i18n.hpp"
#include "window/plan.hpp"

namespace quillet::window {
namespace {

// Peers differ only by the first byte of their id; online defaults to false.
runtime::PeerStatus peer(std::string name, uint8_t first, bool online = false) {
  runtime::PeerStatus row{.name = std::move(name), .id = {}, .online = online};
  row.id.bytes[0] = first;
  return row;
}

class WindowLogic : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_language("en"); }
  // Restored after each test because ViewPlans switches to Chinese midway.
  void TearDown() override { i18n::set_language("en"); }
  static app::AppState base(app::View view) {
    app::AppState state = app::initial_state(false);
    state.view = view;
    state.status.nearby = {peer("alpha", 1), peer("beta", 2)};
    return state;
  }
};

TEST_F(WindowLogic, RebuildDecision) {
  using Change = std::function<void(app::AppState&)>;
  struct Case {
    const char* what;
    app::View view;
    Change change;
    bool rebuild;
  };
  // Status texts, the attempt phase, the pairing code and autostart all change without a rebuild;
  // nearby rows matter only in AddDevice, where a renamed row or a changed online flag already
  // counts as other rows.
  const Case cases[] = {
      {"nothing changed", app::View::AddDevice, [](app::AppState&) {}, false},
      {"view", app::View::AddDevice, [](app::AppState& s) { s.view = app::View::OwnCode; }, true},
      {"locale", app::View::AddDevice, [](app::AppState& s) { s.locale = "zh"; }, true},
      {"locale in settings", app::View::Settings, [](app::AppState& s) { s.locale = "zh"; }, true},
      {"manual flag", app::View::AddDevice, [](app::AppState& s) { s.manual_address_shown = true; },
       true},
      {"nearby appears", app::View::AddDevice,
       [](app::AppState& s) { s.status.nearby.push_back(peer("gamma", 3)); }, true},
      {"nearby goes", app::View::AddDevice, [](app::AppState& s) { s.status.nearby.pop_back(); },
       true},
      {"nearby online flag", app::View::AddDevice,
       [](app::AppState& s) { s.status.nearby[0].online = true; }, true},
      {"nearby renamed", app::View::AddDevice,
       [](app::AppState& s) { s.status.nearby[1].name = "b"; }, true},
      {"nearby in OwnCode", app::View::OwnCode,
       [](app::AppState& s) { s.status.nearby.push_back(peer("gamma", 3)); }, false},
      {"nearby in Settings", app::View::Settings, [](app::AppState& s) { s.status.nearby.clear(); },
       false},
      {"autostart", app::View::Settings, [](app::AppState& s) { s.autostart_enabled = true; },
       false},
      {"status texts", app::View::AddDevice,
       [](app::AppState& s) {
         s.status.pairing_error = "bad";
         s.status.attempt_phase = runtime::kAttemptConnecting;
       },
       false},
      {"code", app::View::OwnCode,
       [](app::AppState& s) {
         s.status.pairing_code = "123456";
         s.status.code_seconds_left = 65;
       },
       false},
  };
  // Each case renders the changed copy over a model of the untouched base, so only that one change
  // decides.
  for (const Case& c : cases) {
    const app::AppState before = base(c.view);
    app::AppState after = before;
    c.change(after);
    EXPECT_EQ(needs_rebuild(WindowModel{before}, after), c.rebuild) << c.what;
  }
  // No model means nothing has been shown yet, so any state rebuilds.
  EXPECT_TRUE(needs_rebuild(std::nullopt, base(app::View::AddDevice)));
}

TEST_F(WindowLogic, TypedInputSurvivesOnlyRebuildsOfAddDevice) {
  using Change = std::function<void(app::AppState&)>;
  struct Case {
    const char* what;
    app::View from;
    Change change;
    bool keep;
  };
  // Typed input survives only rebuilds that stay in AddDevice; coming back from another view or
  // having just paired starts empty, and Settings keeps nothing even across its own locale change.
  const Case cases[] = {
      {"language change", app::View::AddDevice, [](app::AppState& s) { s.locale = "zh"; }, true},
      {"manual section toggled", app::View::AddDevice,
       [](app::AppState& s) { s.manual_address_shown = true; }, true},
      {"nearby change", app::View::AddDevice, [](app::AppState& s) { s.status.nearby.pop_back(); },
       true},
      {"paired", app::View::AddDevice, [](app::AppState& s) { s.status.paired = true; }, false},
      {"to OwnCode", app::View::AddDevice, [](app::AppState& s) { s.view = app::View::OwnCode; },
       false},
      {"back from OwnCode", app::View::OwnCode,
       [](app::AppState& s) { s.view = app::View::AddDevice; }, false},
      {"back from Settings", app::View::Settings,
       [](app::AppState& s) { s.view = app::View::AddDevice; }, false},
      {"Settings language", app::View::Settings, [](app::AppState& s) { s.locale = "zh"; }, false},
  };
  for (const Case& c : cases) {
    const app::AppState before = base(c.from);
    app::AppState after = before;
    c.change(after);
    EXPECT_EQ(keeps_typed_input(WindowModel{before}, after), c.keep) << c.what;
  }
  // Without a model there is nothing typed to keep.
  EXPECT_FALSE(keeps_typed_input(std::nullopt, base(app::View::AddDevice)));
}

TEST_F(WindowLogic, StatusLinePrecedenceAndClass) {
  struct Case {
    const char* what;
    std::optional<std::string> error, sync, notice;
    uint8_t phase;
    StatusLine expected;
  };
  // Each message present outranks those after it and marks the line as an error whatever the
  // phase; with no message the phase gives a plain text, and no attempt leaves the line empty and
  // hidden.
  const Case cases[] = {
      {"error beats all", "E", "S", "N", runtime::kAttemptLooking, {"E", true}},
      {"sync beats notice", std::nullopt, "S", "N", runtime::kNoAttempt, {"S", true}},
      {"notice beats phase",
       std::nullopt,
       std::nullopt,
       "N",
       runtime::kAttemptConnecting,
       {"N", true}},
      {"looking",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       runtime::kAttemptLooking,
       {"Looking for devices…", false}},
      {"connecting",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       runtime::kAttemptConnecting,
       {"Connecting…", false}},
      {"nothing: hidden",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       runtime::kNoAttempt,
       {"", false}},
  };
  for (const Case& c : cases) {
    runtime::RuntimeStatus status;
    status.pairing_error = c.error;
    status.sync_message = c.sync;
    status.notice = c.notice;
    status.attempt_phase = c.phase;
    EXPECT_EQ(status_line(status), c.expected) << c.what;
  }
}

TEST_F(WindowLogic, ShrinkAfterRebuildOrStatusTextChange) {
  const app::AppState quiet = base(app::View::AddDevice);
  app::AppState failing = quiet;
  failing.status.pairing_error = "Wrong code";
  app::AppState other = quiet;
  other.status.pairing_error = "Timed out";
  app::AppState looking = quiet;
  looking.status.attempt_phase = runtime::kAttemptLooking;

  // A rebuild always shrinks; otherwise only a change of status text does, whether it appears,
  // disappears or differs.
  EXPECT_TRUE(shrink_due(true, WindowModel{quiet}, quiet));
  EXPECT_FALSE(shrink_due(false, WindowModel{quiet}, quiet));
  EXPECT_TRUE(shrink_due(false, WindowModel{quiet}, failing));  // appears
  EXPECT_TRUE(shrink_due(false, WindowModel{failing}, quiet));  // disappears
  EXPECT_TRUE(shrink_due(false, WindowModel{failing}, other));  // changes
  EXPECT_TRUE(shrink_due(false, WindowModel{quiet}, looking));
  // Without a model and without a rebuild there is nothing to compare, so no shrink.
  EXPECT_FALSE(shrink_due(false, std::nullopt, failing));
}

TEST_F(WindowLogic, ViewPlans) {
  app::AppState state = base(app::View::AddDevice);
  // A second peer named alpha makes the names repeat: the test expects the first alpha row to
  // carry part of its id while the unique beta stays bare, and the row id is the whole id in hex.
  state.status.nearby.push_back(peer("alpha", 3));
  ViewPlan plan = plan_view(state);
  EXPECT_EQ(plan.title, "Add Device");
  EXPECT_EQ(plan.width, 368);
  EXPECT_EQ(plan.height, 240);
  auto* add = std::get_if<AddDevicePlan>(&plan.body);
  ASSERT_NE(add, nullptr);
  ASSERT_TRUE(add->chooser);
  EXPECT_EQ(add->chooser->placeholder, "Select a device");
  ASSERT_EQ(add->chooser->rows.size(), 3u);
  EXPECT_EQ(add->chooser->rows[0].id, "01000000000000000000000000000000");
  EXPECT_EQ(add->chooser->rows[0].label, "alpha · 010000");
  EXPECT_EQ(add->chooser->rows[1].label, "beta");
  EXPECT_FALSE(add->address_placeholder);

  // Showing the manual address with a single nearby peer drops the chooser and adds the address
  // placeholder.
  state.manual_address_shown = true;
  state.status.nearby.resize(1);
  plan = plan_view(state);
  add = std::get_if<AddDevicePlan>(&plan.body);
  EXPECT_EQ(plan.height, 280);
  EXPECT_FALSE(add->chooser);
  EXPECT_EQ(add->address_placeholder, "e.g. 192.168.1.10");

  state.view = app::View::OwnCode;
  plan = plan_view(state);
  EXPECT_EQ(plan.title, "This Computer’s Pairing Code");
  EXPECT_EQ(plan.height, 224);
  EXPECT_EQ(std::get<OwnCodePlan>(plan.body).cancel, "Stop pairing");

  state.view = app::View::Settings;
  state.locale = "zh";
  state.autostart_enabled = true;
  // The language is switched as well as the state's locale, so the plan's texts come out in
  // Chinese; Settings has no close text.
  i18n::set_language("zh");
  plan = plan_view(state);
  EXPECT_EQ(plan.height, 160);
  EXPECT_TRUE(plan.close.empty());
  const auto& settings = std::get<SettingsPlan>(plan.body);
  EXPECT_EQ(settings.active_language, "zh");
  EXPECT_EQ(settings.language_zh, "简体中文");
  EXPECT_EQ(settings.language_en, "English");
  EXPECT_TRUE(settings.autostart_on);
  EXPECT_NE(plan.title, "Settings");  // translated
}

}  // namespace
}  // namespace quillet::window
