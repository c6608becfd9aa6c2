#pragma once

#include <memory>
#include <optional>

#include "app/handler.hpp"
#include "lib/channel.hpp"
#include "shell/event_queue.hpp"
#include "tray/tray.hpp"
#include "window/main_window.hpp"

namespace quillet::app {

/// The handler's environment in the program: the GTK window and dialogs, the tray, desktop.json,
/// the autostart entry, the update thread and the worker's command channel. Main thread only.
class GtkEnvironment : public Environment {
 public:
  GtkEnvironment(shell::EventLoopProxy proxy, channel::Sender<Command> commands);
  ~GtkEnvironment() override;

  Status build_interface() override;
  [[nodiscard]] bool has_window() const override { return window_ != nullptr; }
  [[nodiscard]] bool has_tray() const override { return tray_.has_value(); }
  Result<std::optional<shell::Clock::time_point>> tick_tray(const AppState& state) override;
  void render_window(const AppState& state) override;
  void present_window() override;
  void hide_window() override;
  void forget_window_model() override;
  void show_error_dialog(const std::string& title, const std::string& text) override;
  bool confirm_remove_device(const std::string& name) override;
  void show_update_result(const updates::UpdateCheckResult& result) override;
  Status save_settings(const settings::Settings& settings) override;
  Status set_autostart(bool enabled) override;
  void start_update_check() override;
  void send_to_worker(const Command& command) override;

  /// Sends `Command::Quit` to the worker and drops the sender.
  void close_worker_channel();
  /// Drops the window, then sets the tray icon passive and releases it with the tray.
  void release_interface();

 private:
  shell::EventLoopProxy proxy_;
  std::optional<channel::Sender<Command>> commands_;
  std::unique_ptr<window::MainWindow> window_;
  std::optional<tray::TrayState> tray_;
};

}  // namespace quillet::app
