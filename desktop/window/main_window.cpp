#include "window/main_window.hpp"

#include "catalogue/catalogue.hpp"
#include "tray/text.hpp"
#include "window/input.hpp"
#include "window/model.hpp"
#include "window/placement.hpp"
#include "window/plan.hpp"

namespace quillet::window {

namespace {

// X11 and Wayland both report evdev codes plus 8: this is the Escape key wherever the layout
// puts its symbol.
constexpr guint16 kEscapeKeycode = 9;

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<MainWindow*>(data)->post(app::UserEvent::Action{app::Command::HideWindow{}});
  return TRUE;  // hidden, never destroyed
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  if (event->hardware_keycode == kEscapeKeycode) {
    static_cast<MainWindow*>(data)->post(app::UserEvent::Action{app::Command::HideWindow{}});
  }
  return FALSE;
}

std::string entry_text(GtkEntry* entry) {
  return entry != nullptr ? gtk_entry_get_text(entry) : "";
}

PairInputs inputs_of(const MainWindow& w, const std::string& code, const std::string& address,
                     std::size_t nearby_count) {
  return {code, address, w.device_combo ? gtk_combo_box_get_active(w.device_combo) : -1,
          nearby_count};
}

// The pairing views' texts and sensitivity; the view itself stays.
void update(MainWindow& w, const app::AppState& state, bool shrink) {
  const runtime::RuntimeStatus& status = state.status;
  const bool idle = status.attempt_phase == runtime::kNoAttempt;
  *w.busy = true;  // the program's own changes below are not the user's
  for (GtkEntry* entry : {w.address_entry, w.code_entry}) {
    if (entry == nullptr) continue;
    gtk_widget_set_sensitive(GTK_WIDGET(entry), idle);
    if (status.paired) gtk_entry_set_text(entry, "");
  }
  const std::string code = entry_text(w.code_entry);
  const std::string address = entry_text(w.address_entry);
  const PairInputs inputs = inputs_of(w, code, address, status.nearby.size());
  if (w.pair_button)
    gtk_widget_set_sensitive(GTK_WIDGET(w.pair_button),
                             pair_sensitive(inputs, status.attempt_phase));
  if (w.device_combo) {
    gtk_widget_set_sensitive(GTK_WIDGET(w.device_combo),
                             combo_sensitive(inputs, status.attempt_phase));
  }
  if (w.show_code_button) gtk_widget_set_sensitive(GTK_WIDGET(w.show_code_button), idle);
  if (w.code_label) gtk_label_set_text(w.code_label, app::pairing_code_text(state).c_str());
  if (w.countdown_label) gtk_label_set_text(w.countdown_label, tray::countdown_text(state).c_str());

  const StatusLine line = status_line(status);
  GtkLabel* label = w.status_label.get();
  gtk_label_set_text(label, line.text.c_str());
  gtk_widget_set_visible(GTK_WIDGET(label), !line.text.empty());
  GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(label));
  if (line.error) {
    gtk_style_context_add_class(style, "error");
  } else {
    gtk_style_context_remove_class(style, "error");
  }
  if (shrink) gtk_window_resize(w.window.get(), kContentWidth, 1);
  *w.busy = !idle;
}

void focus_view(const MainWindow& w) {
  if (w.focus_widget != nullptr) gtk_widget_grab_focus(w.focus_widget);
}

// The work area of the monitor under the pointer, else of the window's monitor, as the toolkit
// picks it when it centres a window at its first map.
Area work_area(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = nullptr;
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int x = 0;
      int y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
  }
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{};
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  return {area.x, area.y, area.width, area.height};
}

// The toolkit centres a window only at its first map; a window that is shown already would keep
// its corner while its view changes height. The view's own size decides where it goes.
void centre(GtkWindow* window) {
  GtkRequisition size{};
  gtk_widget_get_preferred_size(GTK_WIDGET(window), &size, nullptr);
  const Point origin = centred_origin(work_area(window), size.width, size.height);
  gtk_window_move(window, origin.x, origin.y);
}

void set_switch(MainWindow& w, bool on) {
  *w.busy = true;
  if (w.autostart_switch) gtk_switch_set_active(w.autostart_switch, on);
  *w.busy = false;
}

}  // namespace

Result<std::unique_ptr<MainWindow>> create_main_window(PostEvent post) {
  if (gdk_display_get_default() == nullptr) {
    return fail(Error::message(catalogue::tr("startup.graphical-session-required")));
  }
  auto w = std::make_unique<MainWindow>();
  w->post = std::move(post);
  w->window = gtk::Owned<GtkWindow>::ref_sink(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  GtkWindow* window = w->window.get();
  gtk_window_set_title(window, catalogue::tr("pairing.add-device").c_str());
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_icon_name(window, "quillet");
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  w->content_box = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_widget_set_size_request(GTK_WIDGET(w->content_box), kContentWidth, -1);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->content_box));
  gtk_widget_show(GTK_WIDGET(w->content_box));
  GtkLabel* status = GTK_LABEL(gtk_label_new(""));
  gtk_label_set_xalign(status, 0);
  gtk_label_set_line_wrap(status, TRUE);
  gtk_label_set_max_width_chars(status, 32);
  w->status_label = gtk::Owned<GtkLabel>::ref_sink(status);
  // The window lives as long as `w`, so the raw pointer is safe in these two handlers.
  w->connections.emplace_back(
      window, g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), w.get()));
  for (const char* signal : {"key-press-event", "key-release-event"}) {
    w->connections.emplace_back(window,
                                g_signal_connect(window, signal, G_CALLBACK(on_key), w.get()));
  }
  return w;
}

MainWindow::~MainWindow() {
  connections.clear();
  if (window) gtk_widget_destroy(GTK_WIDGET(window.get()));
}

void render(MainWindow& w, const app::AppState& state) {
  if (state.status.paired) w.remembered_address.clear();
  const bool rebuild = needs_rebuild(w.model, state);
  if (!rebuild && state.view == app::View::Settings) {
    if (w.model->state.autostart_enabled != state.autostart_enabled) {
      set_switch(w, state.autostart_enabled);
    }
    w.model = WindowModel{state};
    return;
  }
  if (rebuild) {
    const bool keep = keeps_typed_input(w.model, state);
    const std::string code = entry_text(w.code_entry);
    const gchar* id = w.device_combo ? gtk_combo_box_get_active_id(w.device_combo) : nullptr;
    const std::optional<std::string> active_id = id ? std::optional<std::string>(id) : std::nullopt;
    if (w.address_entry) w.remembered_address = entry_text(w.address_entry);
    if (!keep) w.remembered_address.clear();
    build_view(w, state);
    if (keep) {
      if (w.code_entry) gtk_entry_set_text(w.code_entry, code.c_str());
      if (w.address_entry) gtk_entry_set_text(w.address_entry, w.remembered_address.c_str());
      if (w.device_combo && active_id)
        gtk_combo_box_set_active_id(w.device_combo, active_id->c_str());
    }
    if (w.visible) focus_view(w);
    if (state.view == app::View::Settings) {
      set_switch(w, state.autostart_enabled);
      w.model = WindowModel{state};
      return;
    }
  }
  update(w, state, shrink_due(rebuild, w.model, state));
  w.model = WindowModel{state};
}

void present(MainWindow& w) {
  GtkWindow* window = w.window.get();
  centre(window);
  // Before showing: a window shown without a focus widget hands the focus to its first
  // focusable widget, and a selectable label selects all its text as it takes the focus.
  focus_view(w);
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present(window);
  w.visible = true;
}

void set_entry_placeholder(GtkEntry* entry, const std::string& text) {
  gtk_entry_set_placeholder_text(entry, text.c_str());
}

}  // namespace quillet::window
