/*
 * Tests handle_event against a FakeEnvironment that logs each interface call as a string in order
 * and keeps each command sent to the worker apart, so a test can compare both sequences exactly.
 * The Handler fixture holds one HandlerState and fake, and handle runs one event starting from
 * Wait and returns the control flow the handler left. Table cases go through run_cases, which
 * builds a fresh state and fake per case, applies an optional setup, runs one event, then compares
 * the calls, the sent commands and an optional check. Most expected logs end in "tick", "render",
 * the steps the handler runs after every event.
 */
#include "app/handler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "i18n/i18n.hpp"
#include "lib/test_support.hpp"

namespace quillet::app {
namespace {

using shell::Clock;
using shell::ControlFlow;
using shell::LoopEvent;
using Calls = std::vector<std::string>;

// Records every call in order; results are set per test.
class FakeEnvironment : public Environment {
 public:
  // A failed build leaves window and tray as the test set them, so the handler sees no interface.
  Status build_interface() override {
    calls.push_back("build");
    if (build_result) window = tray = true;
    return build_result;
  }
  [[nodiscard]] bool has_window() const override { return window; }
  [[nodiscard]] bool has_tray() const override { return tray; }
  // The default empty result means no animation deadline, which leaves the flow at Wait.
  Result<std::optional<Clock::time_point>> tick_tray(const AppState&) override {
    calls.push_back("tick");
    return tick_result;
  }
  void render_window(const AppState&) override { calls.push_back("render"); }
  void present_window() override { calls.push_back("present"); }
  void hide_window() override { calls.push_back("hide"); }
  void forget_window_model() override { calls.push_back("forget model"); }
  void show_error_dialog(const std::string& title, const std::string& text) override {
    calls.push_back("error dialog: " + title + " | " + text);
  }
  bool confirm_remove_device(const std::string& name) override {
    calls.push_back("confirm: " + name);
    return confirm;
  }
  void show_update_result(const updates::UpdateCheckResult&) override {
    calls.push_back("update result");
  }
  Status save_settings(const settings::Settings& settings) override {
    // Logs the saved language, or "-" when none is set, so a case can tell which language was
    // written.
    calls.push_back("save: " + settings.language.value_or("-"));
    return save_result;
  }
  Status set_autostart(bool enabled) override {
    calls.push_back(enabled ? "autostart: on" : "autostart: off");
    return autostart_result;
  }
  void start_update_check() override { calls.push_back("update check"); }
  // Worker commands go to `sent`, not `calls`, so the call log holds only interface calls.
  void send_to_worker(const Command& command) override { sent.push_back(command); }

  Calls calls;
  std::vector<Command> sent;
  // Both start true so cases behave as if the interface was already built; tests clear them to act
  // without a window or tray.
  bool window = true;
  bool tray = true;
  bool confirm = true;
  Status build_result;
  Status save_result;
  Status autostart_result;
  // Defaults are success everywhere and a tray tick with no deadline.
  Result<std::optional<Clock::time_point>> tick_result = std::nullopt;
};

using testing::device;

// The id comes from device(first), so row("Desk", 1) and RemoveDevice{device(1)} name the same
// device.
runtime::PeerStatus row(std::string name, uint8_t first) {
  return runtime::PeerStatus{.name = std::move(name), .id = device(first), .online = true};
}

LoopEvent action(Command command) {
  return UserEvent::Action{std::move(command)};
}

// One peer, "Desk", in every snapshot; `paired` chooses whether the snapshot reports a finished
// pairing.
LoopEvent status_event(bool paired) {
  runtime::RuntimeStatus status;
  status.paired = paired;
  status.peers = {row("Desk", 1)};
  return UserEvent::Status{status};
}

class Handler : public ::testing::Test {
 protected:
  // The language is process-wide and some tests switch it, so each test starts in English and the
  // destructor puts English back.
  Handler() {
    i18n::set_language("en");
    state_.app = initial_state(false);
  }
  ~Handler() override { i18n::set_language("en"); }

  // The flow starts at Wait so the result shows only what the handler changed.
  ControlFlow handle(const LoopEvent& event) {
    ControlFlow flow = shell::Wait{};
    handle_event(state_, env_, event, flow);
    return flow;
  }

  HandlerState state_;
  FakeEnvironment env_;
};

// A successful build with no window or tray yet is followed by tick and render; a failed build
// ends the loop before either.
TEST_F(Handler, InitBuildsTheInterfaceOrEndsWithItsError) {
  env_.window = env_.tray = false;
  EXPECT_EQ(handle(shell::Init{}), ControlFlow(shell::Wait{}));
  EXPECT_EQ(env_.calls, (Calls{"build", "tick", "render"}));
  EXPECT_FALSE(state_.fatal);

  HandlerState failed(initial_state(false));
  FakeEnvironment broken;
  broken.window = broken.tray = false;
  broken.build_result =
      fail(Error::message("no indicator").context("Could not create the tray icon"));
  ControlFlow flow = shell::Wait{};
  handle_event(failed, broken, shell::Init{}, flow);
  // The exit code stays 0; the failure travels as `fatal`, joined as "context: message", which
  // run_app turns into its error.
  EXPECT_EQ(flow, ControlFlow(shell::ExitWithCode{0}));
  EXPECT_EQ(failed.fatal, "Could not create the tray icon: no indicator");
  EXPECT_EQ(broken.calls, (Calls{"build"}));
}

// For each refusal: record its Chinese text, refuse again in English, then switch to Chinese and
// expect the recorded text, which only holds if the refusal is rebuilt from its kept command and
// nearby list.
TEST_F(Handler, ARefusalStillShownIsMadeAgainInTheLanguageChosen) {
  const struct {
    std::string name;
    Command::SubmitPairing submission;
    std::vector<runtime::PeerStatus> nearby;
  } cases[] = {
      {"address that does not parse", {"123456", "not an address", std::nullopt}, {}},
      {"two nearby devices and no choice",
       {"123456", "", std::nullopt},
       {row("A", 1), row("B", 2)}},
  };
  // The state is replaced in each pass so no refusal carries over between languages or cases.
  for (const auto& c : cases) {
    i18n::set_language("zh");
    state_ = HandlerState(initial_state(false));
    state_.app.status.nearby = c.nearby;
    handle(action(c.submission));
    const auto chinese = state_.app.status.pairing_error;

    i18n::set_language("en");
    state_ = HandlerState(initial_state(false));
    state_.app.status.nearby = c.nearby;
    handle(action(c.submission));
    ASSERT_TRUE(state_.app.status.pairing_error) << c.name;
    // The two texts must differ, or the final equality would not show that the language change
    // rebuilt the error.
    ASSERT_NE(state_.app.status.pairing_error, chinese) << c.name;

    handle(action(Command::SetLanguage{"zh"}));
    EXPECT_EQ(state_.app.status.pairing_error, chinese) << c.name;
  }

  // One the worker's status has replaced is not brought back.
  i18n::set_language("en");
  // A snapshot from the worker clears the kept refusal, so the later language change has nothing
  // to rebuild.
  state_ = HandlerState(initial_state(false));
  handle(action(cases[0].submission));
  handle(status_event(false));
  handle(action(Command::SetLanguage{"zh"}));
  EXPECT_FALSE(state_.app.status.pairing_error);
}

// One action or event on a given state: what is called, sent and changed.
struct Case {
  // Printed with every failure so the failing row can be found.
  std::string name;
  std::function<void(HandlerState&, FakeEnvironment&)> setup;
  LoopEvent event;
  Calls calls;
  std::vector<Command> sent;
  // Left null when the call and command logs are all the case checks.
  std::function<void(const HandlerState&)> check = nullptr;
};

// Each case starts from English, initial_state(false) and a new fake; the loop stops at the first
// failing case and names it.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    i18n::set_language("en");
    HandlerState state(initial_state(false));
    FakeEnvironment env;
    if (c.setup) c.setup(state, env);
    ControlFlow flow = shell::Wait{};
    handle_event(state, env, c.event, flow);
    EXPECT_EQ(env.calls, c.calls) << c.name;
    EXPECT_EQ(env.sent, c.sent) << c.name;
    if (c.check) c.check(state);
    // HasFailure counts every failure so far in the test, so after one case fails no further case
    // runs.
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "in case: " << c.name;
      return;
    }
  }
}

// Setup for a window already on screen.
void shown(HandlerState& state, FakeEnvironment&) {
  state.window_visible = true;
}

TEST_F(Handler, Commands) {
  // The spaces around the address are kept in the command the worker receives, as the "sent raw"
  // case expects.
  const Command::SubmitPairing typed{"123456", " 10.0.0.2:4000 ", std::nullopt};
  // An empty address and no chosen device make the target depend on the nearby list.
  const Command::SubmitPairing by_discovery{"123456", "", std::nullopt};
  run_cases({
      {"start pairing opens the own code",
       nullptr,
       action(Command::StartPairing{}),
       {"tick", "render", "present"},
       {Command::StartPairing{}},
       [](const HandlerState& s) {
         EXPECT_TRUE(s.window_visible);
         EXPECT_EQ(s.app.view, View::OwnCode);
       }},
      {"start pairing clears the pairing error, already visible: no re-present",
       [](HandlerState& s, FakeEnvironment&) {
         // Start pairing presents the window only when it is hidden; show pairing presents it even
         // when visible.
         s.window_visible = true;
         s.app.status.pairing_error = "old";
       },
       action(Command::StartPairing{}),
       {"tick", "render"},
       {Command::StartPairing{}},
       [](const HandlerState& s) { EXPECT_FALSE(s.app.status.pairing_error); }},
      {"typed address: connecting, sent raw",
       nullptr,
       action(typed),
       {"tick", "render"},
       {typed},
       [](const HandlerState& s) {
         // A parsable typed address sets the connecting phase before any worker status arrives.
         EXPECT_EQ(s.app.status.attempt_phase, runtime::kAttemptConnecting);
       }},
      {"bad typed address: the error, nothing sent",
       nullptr,
       action(Command::SubmitPairing{"123456", "not an address", std::nullopt}),
       {"tick", "render"},
       {},
       [](const HandlerState& s) {
         // A bad address is refused in the handler: an error is shown, the phase stays at no
         // attempt and nothing is sent.
         EXPECT_TRUE(s.app.status.pairing_error);
         EXPECT_EQ(s.app.status.attempt_phase, runtime::kNoAttempt);
       }},
      {"one nearby device: looking, sent",
       [](HandlerState& s, FakeEnvironment&) { s.app.status.nearby = {row("A", 1)}; },
       action(by_discovery),
       {"tick", "render"},
       {by_discovery},
       [](const HandlerState& s) {
         // Exactly one nearby device is enough to start looking without a choice.
         EXPECT_EQ(s.app.status.attempt_phase, runtime::kAttemptLooking);
       }},
      {"two nearby devices and no choice: refused here",
       [](HandlerState& s, FakeEnvironment&) {
         s.app.status.nearby = {row("A", 1), row("B", 2)};
       },
       action(by_discovery),
       {"tick", "render"},
       {},
       [](const HandlerState& s) {
         // The same refusal submit_target gives for two or more nearby devices, made here before
         // anything reaches the worker.
         EXPECT_EQ(s.app.status.pairing_error, "Select the device you want to pair.");
       }},
      {"cancel pairing keeps the visibility",
       [](HandlerState& s, FakeEnvironment&) {
         s.window_visible = true;
         s.app.view = View::OwnCode;
         s.app.status.pairing_code = "123456";
         // Cancel clears the code, sets its countdown to 0 and returns to add device, whatever the
         // visibility.
         s.app.status.code_seconds_left = 90;
       },
       action(Command::CancelPairing{}),
       {"tick", "render"},
       {Command::CancelPairing{}},
       [](const HandlerState& s) {
         EXPECT_TRUE(s.window_visible);
         EXPECT_EQ(s.app.view, View::AddDevice);
         EXPECT_FALSE(s.app.status.pairing_code);
         EXPECT_EQ(s.app.status.code_seconds_left, 0u);
       }},
      {"show pairing while a code is shown re-presents the own code",
       [](HandlerState& s, FakeEnvironment&) {
         s.window_visible = true;
         s.app.view = View::OwnCode;
       },
       action(Command::ShowPairing{}),
       {"tick", "render", "present"},
       {},
       [](const HandlerState& s) { EXPECT_EQ(s.app.view, View::OwnCode); }},
      {"show pairing from settings with a code opens the own code",
       [](HandlerState& s, FakeEnvironment&) {
         // From settings, show pairing opens the own code when a code exists and add device
         // otherwise.
         s.app.view = View::Settings;
         s.app.status.pairing_code = "123456";
       },
       action(Command::ShowPairing{}),
       {"tick", "render", "present"},
       {},
       [](const HandlerState& s) { EXPECT_EQ(s.app.view, View::OwnCode); }},
      {"show pairing without a code opens add device",
       [](HandlerState& s, FakeEnvironment&) { s.app.view = View::Settings; },
       action(Command::ShowPairing{}),
       {"tick", "render", "present"},
       {},
       [](const HandlerState& s) { EXPECT_EQ(s.app.view, View::AddDevice); }},
      {"show settings",
       shown,
       action(Command::ShowSettings{}),
       {"tick", "render", "present"},
       {},
       [](const HandlerState& s) { EXPECT_EQ(s.app.view, View::Settings); }},
      {"manual address flips while no attempt runs",
       nullptr,
       action(Command::ToggleManualAddress{}),
       {"tick", "render"},
       {},
       [](const HandlerState& s) { EXPECT_TRUE(s.app.manual_address_shown); }},
      {"manual address stays while an attempt runs",
       [](HandlerState& s, FakeEnvironment&) {
         // On add device the toggle is ignored while an attempt runs; in settings it flips
         // regardless of the phase.
         s.app.status.attempt_phase = runtime::kAttemptLooking;
       },
       action(Command::ToggleManualAddress{}),
       {"tick", "render"},
       {},
       [](const HandlerState& s) { EXPECT_FALSE(s.app.manual_address_shown); }},
      {"manual address in settings always flips",
       [](HandlerState& s, FakeEnvironment&) {
         s.app.view = View::Settings;
         s.app.status.attempt_phase = runtime::kAttemptLooking;
       },
       action(Command::ToggleManualAddress{}),
       {"tick", "render"},
       {},
       [](const HandlerState& s) { EXPECT_TRUE(s.app.manual_address_shown); }},
      {"check for updates starts one check",
       nullptr,
       action(Command::CheckForUpdates{}),
       {"update check", "tick", "render"},
       {},
       [](const HandlerState& s) { EXPECT_TRUE(s.app.update_check_running); }},
      {"a second check while one runs does nothing",
       [](HandlerState& s, FakeEnvironment&) { s.app.update_check_running = true; },
       action(Command::CheckForUpdates{}),
       {"tick", "render"},
       {}},
      {"language saved, then current",
       nullptr,
       action(Command::SetLanguage{"zh"}),
       {"save: zh", "tick", "render"},
       {},
       [](const HandlerState& s) {
         // After a successful save both the state's locale and the process-wide language change.
         EXPECT_EQ(s.app.locale, "zh");
         EXPECT_EQ(i18n::current_locale(), "zh");
       }},
      {"language not saved: the chooser turns back, then the dialog; nothing changes",
       [](HandlerState&, FakeEnvironment& e) {
         // On a failed save the model is forgotten and the window rendered, turning the chooser
         // back, before the dialog; the dialog title is "Could Not Save Settings" and its text is
         // the full error, and the locale stays English.
         e.save_result = fail(Error::message("read-only").context("Could not save settings"));
       },
       action(Command::SetLanguage{"zh"}),
       {"save: zh", "forget model", "render",
        "error dialog: Could Not Save Settings | Could not save settings: read-only", "tick",
        "render"},
       {},
       [](const HandlerState& s) {
         EXPECT_EQ(s.app.locale, "en");
         EXPECT_EQ(i18n::current_locale(), "en");
       }},
      {"autostart written",
       nullptr,
       action(Command::ToggleAutostart{}),
       {"autostart: on", "tick", "render"},
       {},
       [](const HandlerState& s) { EXPECT_TRUE(s.app.autostart_enabled); }},
      {"autostart not written: the switch turns back, then the dialog",
       [](HandlerState&, FakeEnvironment& e) {
         // The same order as a failed language save; with no context the dialog text is just
         // "denied".
         e.autostart_result = fail(Error::message("denied"));
       },
       action(Command::ToggleAutostart{}),
       {"autostart: on", "forget model", "render", "error dialog: Could Not Save Settings | denied",
        "tick", "render"},
       {},
       [](const HandlerState& s) { EXPECT_FALSE(s.app.autostart_enabled); }},
      {"remove a known device after Remove",
       [](HandlerState& s, FakeEnvironment&) { s.app.status.peers = {row("Desk", 1)}; },
       action(Command::RemoveDevice{device(1)}),
       {"confirm: Desk", "tick", "render"},
       {Command::RemoveDevice{device(1)}}},
      {"remove declined",
       [](HandlerState& s, FakeEnvironment& e) {
         // A declined confirmation still shows the dialog but sends nothing.
         s.app.status.peers = {row("Desk", 1)};
         e.confirm = false;
       },
       action(Command::RemoveDevice{device(1)}),
       {"confirm: Desk", "tick", "render"},
       {}},
      {"remove an unknown device: nothing",
       [](HandlerState& s, FakeEnvironment&) { s.app.status.peers = {row("Desk", 1)}; },
       action(Command::RemoveDevice{device(2)}),
       {"tick", "render"},
       {}},
      {"remove without a window: nothing",
       [](HandlerState& s, FakeEnvironment& e) {
         // Without a window there is no confirmation and no render; only the tray tick runs.
         s.app.status.peers = {row("Desk", 1)};
         e.window = false;
       },
       action(Command::RemoveDevice{device(1)}),
       {"tick"},
       {}},
      {"hide", shown, action(Command::HideWindow{}), {"tick", "render", "hide"}, {}},
      {"hide when hidden changes nothing",
       nullptr,
       action(Command::HideWindow{}),
       {"tick", "render"},
       {}},
      {"housekeeping: only the after-event steps",
       shown,
       shell::ResumeTimeReached{},
       {"tick", "render"},
       {}},
  });
}

TEST_F(Handler, StatusSnapshots) {
  run_cases({
      {"unpaired snapshot replaces the status",
       [](HandlerState& s, FakeEnvironment&) {
         s.window_visible = true;
         s.app.status.pairing_error = "local";
       },
       status_event(false),
       {"tick", "render"},
       {},
       [](const HandlerState& s) {
         // The snapshot replaces the status as a whole: the local error is dropped, the peers come
         // from the snapshot and the visibility is kept.
         EXPECT_FALSE(s.app.status.pairing_error);
         EXPECT_EQ(s.app.status.peers.size(), 1u);
         EXPECT_TRUE(s.window_visible);
       }},
      {"paired: back to add device, hidden, pairing ended",
       [](HandlerState& s, FakeEnvironment&) {
         // A paired snapshot sends CancelPairing, resets the manual address and, from the pairing
         // views, returns to add device and hides.
         s.window_visible = true;
         s.app.view = View::OwnCode;
         s.app.manual_address_shown = true;
       },
       status_event(true),
       {"tick", "render", "hide"},
       {Command::CancelPairing{}},
       [](const HandlerState& s) {
         EXPECT_EQ(s.app.view, View::AddDevice);
         EXPECT_FALSE(s.window_visible);
         EXPECT_FALSE(s.app.manual_address_shown);
       }},
      {"paired while settings are open: they stay",
       [](HandlerState& s, FakeEnvironment&) {
         // In settings the view and visibility stay, yet CancelPairing is still sent and the
         // manual address still resets.
         s.window_visible = true;
         s.app.view = View::Settings;
         s.app.manual_address_shown = true;
       },
       status_event(true),
       {"tick", "render"},
       {Command::CancelPairing{}},
       [](const HandlerState& s) {
         EXPECT_EQ(s.app.view, View::Settings);
         EXPECT_TRUE(s.window_visible);
         EXPECT_FALSE(s.app.manual_address_shown);
       }},
      {"update result ends the check and shows it",
       [](HandlerState& s, FakeEnvironment&) { s.app.update_check_running = true; },
       UserEvent::UpdateResult{{updates::UpdateCheckResult::UpToDate{}}},
       {"update result", "tick", "render"},
       {},
       [](const HandlerState& s) { EXPECT_FALSE(s.app.update_check_running); }},
      {"update result without a window is only noted",
       [](HandlerState& s, FakeEnvironment& e) {
         // Without a window the result dialog is skipped but the running flag is still cleared.
         s.app.update_check_running = true;
         e.window = false;
       },
       UserEvent::UpdateResult{{updates::UpdateCheckResult::Failed{}}},
       {"tick"},
       {},
       [](const HandlerState& s) { EXPECT_FALSE(s.app.update_check_running); }},
  });
}

// No deadline gives Wait; a deadline with a tray gives WaitUntil; with no tray the deadline is
// ignored; Quit exits without fatal text; each Fatal exits and replaces the kept text.
TEST_F(Handler, ControlValues) {
  EXPECT_EQ(handle(action(Command::ShowSettings{})), ControlFlow(shell::Wait{}));

  const auto deadline = Clock::now();
  env_.tick_result = std::optional(deadline);
  EXPECT_EQ(handle(status_event(false)), ControlFlow(shell::WaitUntil{deadline}));

  env_.tray = false;
  EXPECT_EQ(handle(status_event(false)), ControlFlow(shell::Wait{}));

  EXPECT_EQ(handle(action(Command::Quit{})), ControlFlow(shell::ExitWithCode{0}));
  EXPECT_FALSE(state_.fatal);

  EXPECT_EQ(handle(UserEvent::Fatal{"first"}), ControlFlow(shell::ExitWithCode{0}));
  EXPECT_EQ(handle(UserEvent::Fatal{"second"}), ControlFlow(shell::ExitWithCode{0}));
  EXPECT_EQ(state_.fatal, "second");
}

// A failed tray tick ends the loop with its message as the fatal text, but the window render after
// it still runs.
TEST_F(Handler, AFailingTrayUpdateEndsTheLoopButTheWindowStillRenders) {
  env_.tick_result = fail(Error::message("icon gone"));
  EXPECT_EQ(handle(shell::ResumeTimeReached{}), ControlFlow(shell::ExitWithCode{0}));
  EXPECT_EQ(state_.fatal, "icon gone");
  EXPECT_EQ(env_.calls, (Calls{"tick", "render"}));
}

// Escape pressed and released, the close button (each a hide), then the tray's "add": one hide,
// one show.
TEST_F(Handler, HideTwiceThenShowAgain) {
  // Only the first hide calls hide_window because it clears window_visible; the later show
  // presents once, as the last call.
  state_.window_visible = true;
  for (const LoopEvent& event : {action(Command::HideWindow{}), action(Command::HideWindow{}),
                                 action(Command::HideWindow{}), action(Command::ShowPairing{})}) {
    handle(event);
  }
  EXPECT_EQ(std::ranges::count(env_.calls, "hide"), 1);
  EXPECT_EQ(std::ranges::count(env_.calls, "present"), 1);
  EXPECT_EQ(env_.calls.back(), "present");
  EXPECT_TRUE(state_.window_visible);
}

}  // namespace
}  // namespace quillet::app
