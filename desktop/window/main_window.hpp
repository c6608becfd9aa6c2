#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtk/object.hpp"
#include "lib/error.hpp"
#include "lib/records.hpp"
#include "state/state.hpp"
#include "window/model.hpp"

namespace quillet::window {

/// Posts an event into the event loop; drops it silently once the loop has ended.
using PostEvent = std::function<void(app::UserEvent)>;

/// The one top-level window with its three views; main thread only.
struct MainWindow {
  /// Destroys the top-level window.
  ~MainWindow();
  gtk::Owned<GtkWindow> window;
  PostEvent post;
  /// The address entry's text, kept across rebuilds of `AddDevice`.
  std::string remembered_address;
  /// What the last render showed; absent before the first render.
  std::optional<WindowModel> model;
  GtkBox* content_box = nullptr;
  gtk::Owned<GtkLabel> status_label;
  /// Set while the program changes widgets or an attempt is pending; handlers then do nothing.
  std::shared_ptr<bool> busy = std::make_shared<bool>(false);
  GtkEntry* code_entry = nullptr;
  GtkEntry* address_entry = nullptr;
  GtkComboBox* device_combo = nullptr;
  GtkButton* pair_button = nullptr;
  GtkButton* show_code_button = nullptr;
  GtkLabel* code_label = nullptr;
  GtkLabel* countdown_label = nullptr;
  GtkSwitch* autostart_switch = nullptr;
  /// What takes the keyboard focus when the view is shown: the code entry of `AddDevice`, the
  /// default button of `OwnCode`; none in `Settings`.
  GtkWidget* focus_widget = nullptr;
  /// Whether the window is shown; kept by the event-loop handler.
  bool visible = false;
  /// The window's own signals (close request, Escape).
  std::vector<gtk::Connection> connections;
};

/// Creates the window, hidden and without a view; fails without a display. Handlers post
/// through `post`; a close request and the Escape key post `Command::HideWindow`.
Result<std::unique_ptr<MainWindow>> create_main_window(PostEvent post);

/// Brings the window in line with `state`: rebuilds the view when needed, else updates texts
/// and sensitivity only.
void render(MainWindow& window, const app::AppState& state);

/// Centres the window on the screen for the size its view takes, shows and raises it, marks it
/// visible and gives the view's focus widget the keyboard focus; also when it is already shown.
void present(MainWindow& window);

/// Builds the view that `state` names into the content box; internal to `render`.
void build_view(MainWindow& window, const app::AppState& state);

/// A button labelled `text` whose "clicked" posts `command`.
GtkWidget* command_button(MainWindow& window, const std::string& text, app::Command command);

/// Sets an entry's placeholder text; an empty text is allowed.
void set_entry_placeholder(GtkEntry* entry, const std::string& text);

}  // namespace quillet::window
