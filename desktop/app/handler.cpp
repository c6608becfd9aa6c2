/*
 * Turns each event-loop event into changes of HandlerState and calls on an Environment.
 * handle_event builds the interface on Init, or dispatches a user event: a command, a worker
 * status, an update result or fatal text. Then it ticks the tray, renders the window, presents or
 * hides it when its visibility changed, and picks the next wait from the tray's animation
 * deadline. Pairing submissions are checked here before the worker sees them, and a refusal is
 * kept so that it can be made again in a newly chosen language.
 */
#include "app/handler.hpp"

#include <algorithm>

#include "catalogue/catalogue.hpp"
#include "i18n/i18n.hpp"
#include "lib/text.hpp"
#include "pairing/address.hpp"

namespace quillet::app {
namespace {

// What one event asks of the window beyond its visibility flag.
struct Outcome {
  // Set by ShowPairing and ShowSettings so that a window that is already visible is still
  // presented again.
  bool represent = false;
};

// Why a submission is refused here, before the worker sees it, in the current language.
std::optional<std::string> refusal(const Command::SubmitPairing& command,
                                   const std::vector<runtime::PeerStatus>& nearby) {
  // A typed address is judged only by whether it parses; the device choice matters only when the
  // address is blank. For example, a blank address with no device and two nearby peers is refused,
  // while zero or one nearby peer passes.
  if (!text::trim(command.address).empty()) {
    if (auto parsed = pairing::parse_address(command.address); !parsed) {
      return parsed.error().full_form();
    }
  } else if (!command.device && nearby.size() >= 2) {
    return catalogue::tr("pairing.select-device");
  }
  return std::nullopt;
}

// A refused command is kept with the nearby list it was judged against and is never sent. An
// accepted one sets the phase first: connecting for a typed address, looking otherwise.
void submit(HandlerState& state, Environment& env, const Command::SubmitPairing& command) {
  AppState& app = state.app;
  app.status.pairing_error = refusal(command, app.status.nearby);
  if (app.status.pairing_error) {
    state.refused = HandlerState::Refused{command, app.status.nearby, *app.status.pairing_error};
    return;
  }
  const bool typed = !text::trim(command.address).empty();
  app.status.attempt_phase = typed ? runtime::kAttemptConnecting : runtime::kAttemptLooking;
  env.send_to_worker(command);
}

// A refusal still shown is made again, so that it reads in the language just chosen.
void remake_refusal(HandlerState& state) {
  // The refusal is remade only while the shown error is still exactly its text. A worker status
  // that replaced the error, or a later command that cleared it, leaves it alone.
  if (!state.refused || state.app.status.pairing_error != state.refused->text) return;
  state.refused->text = refusal(state.refused->command, state.refused->nearby).value_or("");
  state.app.status.pairing_error = state.refused->text;
}

// The view is rebuilt from the unchanged state before the dialog runs, so that the switch or the
// chooser the user just moved reads its old value again behind the dialog.
void settings_failed(const AppState& state, Environment& env, const Error& error) {
  env.forget_window_model();
  if (env.has_window()) env.render_window(state);
  env.show_error_dialog(catalogue::tr("settings.failed"), error.full_form());
}

void act(HandlerState& state, Environment& env, const Command& command, shell::ControlFlow& flow,
         Outcome& outcome) {
  AppState& app = state.app;
  std::visit(
      [&]<class C>(const C& c) {
        if constexpr (std::is_same_v<C, Command::StartPairing>) {
          state.window_visible = true;
          app.view = View::OwnCode;
          app.status.pairing_error.reset();
          env.send_to_worker(command);
        } else if constexpr (std::is_same_v<C, Command::SubmitPairing>) {
          submit(state, env, c);
        } else if constexpr (std::is_same_v<C, Command::CancelPairing>) {
          app.view = View::AddDevice;
          app.status.pairing_error.reset();
          app.status.pairing_code.reset();
          app.status.code_seconds_left = 0;
          env.send_to_worker(command);
        } else if constexpr (std::is_same_v<C, Command::ShowPairing>) {
          // An open own-code view is kept; otherwise the code is shown if one exists, else the
          // add-device view.
          if (app.view != View::OwnCode) {
            app.view = app.status.pairing_code ? View::OwnCode : View::AddDevice;
          }
          state.window_visible = true;
          outcome.represent = true;
        } else if constexpr (std::is_same_v<C, Command::ShowSettings>) {
          app.view = View::Settings;
          state.window_visible = true;
          outcome.represent = true;
        } else if constexpr (std::is_same_v<C, Command::ToggleManualAddress>) {
          // The manual address field toggles only in Settings or while no pairing attempt is
          // running.
          if (app.view == View::Settings || app.status.attempt_phase == runtime::kNoAttempt) {
            app.manual_address_shown = !app.manual_address_shown;
          }
        } else if constexpr (std::is_same_v<C, Command::CheckForUpdates>) {
          // Only one check runs at a time; the flag is cleared when its UpdateResult arrives.
          if (!app.update_check_running) {
            app.update_check_running = true;
            env.start_update_check();
          }
        } else if constexpr (std::is_same_v<C, Command::SetLanguage>) {
          // The language is applied only after it has been saved, so a failed save leaves the
          // locale and the view unchanged.
          if (auto saved = env.save_settings({.language = c.locale}); !saved) {
            settings_failed(app, env, saved.error());
            return;
          }
          i18n::set_language(c.locale);
          app.locale = c.locale;
          remake_refusal(state);
        } else if constexpr (std::is_same_v<C, Command::ToggleAutostart>) {
          // The flag flips only after the autostart entry was written.
          const bool enabled = !app.autostart_enabled;
          if (auto written = env.set_autostart(enabled); !written) {
            settings_failed(app, env, written.error());
            return;
          }
          app.autostart_enabled = enabled;
        } else if constexpr (std::is_same_v<C, Command::RemoveDevice>) {
          const auto peer = std::ranges::find(app.status.peers, c.id, &runtime::PeerStatus::id);
          // Unknown ids are ignored, and without a window no confirmation can be asked, so nothing
          // is sent.
          if (peer == app.status.peers.end() || !env.has_window()) return;
          if (env.confirm_remove_device(peer->name)) env.send_to_worker(command);
        } else if constexpr (std::is_same_v<C, Command::HideWindow>) {
          state.window_visible = false;
        } else if constexpr (std::is_same_v<C, Command::Quit>) {
          flow = shell::ExitWithCode{0};
        }
      },
      command.value);
}

void take_status(HandlerState& state, Environment& env, const runtime::RuntimeStatus& status) {
  AppState& app = state.app;
  // The whole status is replaced, including any pairing error set here by a refusal.
  app.status = status;
  // Once paired, the window hides unless Settings is open, and the worker is told to cancel
  // pairing.
  if (!status.paired) return;
  if (app.view != View::Settings) {
    app.view = View::AddDevice;
    state.window_visible = false;
  }
  app.manual_address_shown = false;
  env.send_to_worker(Command::CancelPairing{});
}

void user_event(HandlerState& state, Environment& env, const UserEvent& event,
                shell::ControlFlow& flow, Outcome& outcome) {
  std::visit(
      [&]<class E>(const E& e) {
        if constexpr (std::is_same_v<E, UserEvent::Action>) {
          act(state, env, e.command, flow, outcome);
        } else if constexpr (std::is_same_v<E, UserEvent::Status>) {
          take_status(state, env, e.status);
        } else if constexpr (std::is_same_v<E, UserEvent::UpdateResult>) {
          // The flag is cleared even without a window, so that a later check can start.
          state.app.update_check_running = false;
          if (env.has_window()) env.show_update_result(e.result);
        } else if constexpr (std::is_same_v<E, UserEvent::Fatal>) {
          state.fatal = e.text;
          flow = shell::ExitWithCode{0};
        }
      },
      event.value);
}

void end_with(HandlerState& state, shell::ControlFlow& flow, const Error& error) {
  // A build or tray failure ends the loop like Fatal does, with exit code 0 and its text in
  // state.fatal.
  state.fatal = error.full_form();
  flow = shell::ExitWithCode{0};
}

}  // namespace

void handle_event(HandlerState& state, Environment& env, const shell::LoopEvent& event,
                  shell::ControlFlow& flow) {
  // Taken before the event is handled, so that a change of visibility can be told apart from a
  // repeat.
  const bool was_visible = state.window_visible;
  Outcome outcome;
  if (std::holds_alternative<shell::Init>(event)) {
    if (auto built = env.build_interface(); !built) end_with(state, flow, built.error());
  } else if (const auto* user = std::get_if<app::UserEvent>(&event)) {
    user_event(state, env, *user, flow, outcome);
  }

  std::optional<shell::Clock::time_point> deadline;
  // A tray failure ends the loop, but the window is still rendered in this round.
  if (env.has_tray()) {
    auto ticked = env.tick_tray(state.app);
    if (ticked) {
      deadline = *ticked;
    } else {
      end_with(state, flow, ticked.error());
    }
  }
  if (env.has_window()) {
    env.render_window(state.app);
    // Presents on becoming visible or when asked to; hides only on the change from visible to
    // hidden.
    if (state.window_visible && (!was_visible || outcome.represent)) {
      env.present_window();
    } else if (!state.window_visible && was_visible) {
      env.hide_window();
    }
  }
  // An exit chosen by Quit, Fatal or a failure is never overwritten by a wait.
  if (std::holds_alternative<shell::ExitWithCode>(flow)) return;
  if (deadline) {
    flow = shell::WaitUntil{*deadline};
  } else {
    flow = shell::Wait{};
  }
}

}  // namespace quillet::app
