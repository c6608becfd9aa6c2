/*
 * Implements the program's Environment: the GTK main window and the tray are built with callbacks
 * that post each UserEvent through the event loop proxy, and the other calls pass straight to the
 * window, settings, autostart and update-thread modules. The worker's command sender is held as an
 * optional, so that after close_worker_channel has sent Quit and dropped it, later sends do
 * nothing. release_interface, which the destructor also runs, drops the window first and then the
 * tray before flushing the session bus.
 */
#include "app/gtk_environment.hpp"

#include "app/update_thread.hpp"
#include "autostart/autostart.hpp"
#include "tray/indicator.hpp"
#include "window/dialogs.hpp"

namespace quillet::app {

GtkEnvironment::GtkEnvironment(shell::EventLoopProxy proxy, channel::Sender<Command> commands)
    : proxy_(std::move(proxy)), commands_(std::move(commands)) {}

GtkEnvironment::~GtkEnvironment() {
  release_interface();
}

// Nothing is stored until the window, the tray and its indicator have all been made. On any
// failure the previous window and tray stay as they were, and the error goes back to the caller.
Status GtkEnvironment::build_interface() {
  auto window = window::create_main_window(
      [proxy = proxy_](UserEvent event) { proxy.post(std::move(event)); });
  if (!window) return fail(std::move(window.error()));
  auto tray =
      tray::build_tray([proxy = proxy_](UserEvent event) { return proxy.post(std::move(event)); });
  if (!tray) return fail(std::move(tray.error()));
  auto indicator = tray::install_tray_icon(tray->menu());
  if (!indicator) return fail(std::move(indicator.error()));
  tray->set_indicator(std::move(*indicator));
  window_ = std::move(*window);
  tray_.reset();  // an older indicator goes passive before the new tray takes its place
  tray_.emplace(std::move(*tray));
  return {};
}

// Requires a tray: tray_ is dereferenced unchecked, and handle_event calls this only when
// has_tray() holds. The result is the tray's next animation deadline, or none when nothing is
// animating.
Result<std::optional<shell::Clock::time_point>> GtkEnvironment::tick_tray(const AppState& state) {
  if (auto ticked = tray_->tick(state, shell::Clock::now()); !ticked) {
    return fail(std::move(ticked.error()));
  }
  return tray_->animation_deadline();
}

void GtkEnvironment::render_window(const AppState& state) {
  window::render(*window_, state);
}

void GtkEnvironment::present_window() {
  window::present(*window_);
}

void GtkEnvironment::hide_window() {
  // Requires a window. The visible flag is cleared together with the widget so that the window's
  // own record matches what is on screen.
  gtk_widget_hide(GTK_WIDGET(window_->window.get()));
  window_->visible = false;
}

// Dropping the model makes the next render rebuild the view from the state passed to it.
void GtkEnvironment::forget_window_model() {
  window_->model.reset();
}

void GtkEnvironment::show_error_dialog(const std::string& title, const std::string& text) {
  window::show_error_dialog(title, text);
}

bool GtkEnvironment::confirm_remove_device(const std::string& name) {
  return window::confirm_remove_device(*window_, name);
}

void GtkEnvironment::show_update_result(const updates::UpdateCheckResult& result) {
  window::show_update_result(*window_, result);
}

Status GtkEnvironment::save_settings(const settings::Settings& settings) {
  return settings::save_settings(settings);
}

Status GtkEnvironment::set_autostart(bool enabled) {
  return autostart::set_enabled(enabled);
}

void GtkEnvironment::start_update_check() {
  spawn_update_thread(proxy_);
}

void GtkEnvironment::send_to_worker(const Command& command) {
  // Once close_worker_channel has run, the sender is gone and commands are dropped without error.
  if (commands_) commands_->send(command);
}

void GtkEnvironment::close_worker_channel() {
  send_to_worker(Command::Quit{});
  commands_.reset();
}

// A second call is harmless: resetting an empty window pointer does nothing, and the early return
// skips the flush once the tray is gone.
void GtkEnvironment::release_interface() {
  window_.reset();
  if (!tray_) return;
  tray_.reset();
  // The indicator's last status goes out before the process can leave the bus, so that the
  // panel sees it passive.
  tray::flush_session_bus();
}

}  // namespace quillet::app
