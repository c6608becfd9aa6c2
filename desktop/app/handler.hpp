#pragma once

#include <optional>
#include <string>
#include <utility>

#include "lib/error.hpp"
#include "settings/settings.hpp"
#include "shell/event.hpp"
#include "state/state.hpp"
#include "updates/result.hpp"

namespace quillet::app {

/// What the handler asks of the window, the tray, the dialogs, the settings files and the other
/// threads; the GTK program gives the real one, tests a recording fake.
class Environment {
 public:
  virtual ~Environment() = default;
  /// Creates the window (hidden), the tray menu and its icon; keeps them only when all three
  /// were made.
  virtual Status build_interface() = 0;
  /// Whether the window exists.
  [[nodiscard]] virtual bool has_window() const = 0;
  /// Whether the tray exists.
  [[nodiscard]] virtual bool has_tray() const = 0;
  /// Brings the tray in line with `state`; the animation deadline when one runs.
  virtual Result<std::optional<shell::Clock::time_point>> tick_tray(const AppState& state) = 0;
  /// Brings the window in line with `state`.
  virtual void render_window(const AppState& state) = 0;
  /// Centres, shows and raises the window with the keyboard focus on the view's code entry or
  /// default button.
  virtual void present_window() = 0;
  /// Hides the window.
  virtual void hide_window() = 0;
  /// Makes the next render build the view anew.
  virtual void forget_window_model() = 0;
  /// A modal error dialog.
  virtual void show_error_dialog(const std::string& title, const std::string& text) = 0;
  /// Asks whether to remove the device `name`; true for Remove.
  virtual bool confirm_remove_device(const std::string& name) = 0;
  /// The modal dialog with an update check's result.
  virtual void show_update_result(const updates::UpdateCheckResult& result) = 0;
  /// Writes desktop.json.
  virtual Status save_settings(const settings::Settings& settings) = 0;
  /// Writes or removes the autostart entry.
  virtual Status set_autostart(bool enabled) = 0;
  /// Starts a detached update-check thread.
  virtual void start_update_check() = 0;
  /// Hands `command` to the core worker; a failed send is ignored.
  virtual void send_to_worker(const Command& command) = 0;
};

/// The interface state the handler keeps between events.
struct HandlerState {
  explicit HandlerState(AppState app = {}) : app(std::move(app)) {}

  AppState app;
  /// Whether the window should be on screen.
  bool window_visible = false;
  /// The text that ends the program as a start-up failure.
  std::optional<std::string> fatal;
  /// A pairing submission refused by the handler itself, with what its error was made from.
  struct Refused {
    Command::SubmitPairing command;
    std::vector<runtime::PeerStatus> nearby;
    std::string text;
  };
  /// The last refusal, made again when the language changes while it is shown.
  std::optional<Refused> refused;
};

/// Handles one event of the loop on the main thread, then brings the tray and the window in line
/// and sets how long the loop may sleep.
void handle_event(HandlerState& state, Environment& env, const shell::LoopEvent& event,
                  shell::ControlFlow& flow);

}  // namespace quillet::app
