#pragma once

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <optional>

#include "gtk/object.hpp"
#include "lib/error.hpp"
#include "state/state.hpp"
#include "tray/animation.hpp"
#include "tray/indicator.hpp"
#include "tray/menu.hpp"

namespace quillet::tray {

/// The tray: its GTK menu, the indicator showing it and the transfer animation. Main thread only.
class TrayState {
 public:
  TrayState(TrayState&&) noexcept;
  TrayState& operator=(TrayState&&) noexcept;
  ~TrayState();

  friend Result<TrayState> build_tray(PostEvent post);

  /// The GTK menu the indicator shows.
  [[nodiscard]] GtkMenu* menu() const;
  /// Stores the indicator; the animation starts at rest.
  void set_indicator(Indicator indicator);
  /// Brings the menu in line with `state`.
  Status refresh_menu(const app::AppState& state);
  /// Refreshes the menu, then takes one animation step at `now`.
  Status tick(const app::AppState& state, Clock::time_point now);
  /// When the next animation frame is due; none while no animation runs.
  [[nodiscard]] std::optional<Clock::time_point> animation_deadline() const;

 private:
  struct Widgets;
  TrayState();
  void rebuild(const app::AppState& state);
  void set_texts(const app::AppState& state);
  std::unique_ptr<Widgets> widgets_;
  std::optional<app::AppState> last_;
  Animation animation_;
};

/// Creates the tray menu as first shown (no peers, no texts, no code) and installs the
/// menu-activation handler with `post`; the first `tick` shows the real state.
Result<TrayState> build_tray(PostEvent post);

/// Registers the process-wide menu-activation handler; none removes it.
void install_menu_handler(std::optional<PostEvent> post);

}  // namespace quillet::tray
