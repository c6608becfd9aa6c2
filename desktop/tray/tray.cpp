/*
 * Builds and updates the tray's GTK menu from the app state and drives the indicator's transfer
 * animation. build_tray creates the persistent fixed items once, shows a default empty state, then
 * installs the process-wide handler through which activatable items post their ids. On each tick,
 * refresh_menu asks menu_change whether nothing, only the texts, or the whole layout changed. A
 * rebuild re-appends the kept fixed items and per-device remove items into a newly laid-out menu,
 * and set_texts then relabels them. After the menu, tick advances the animation and shows a new
 * icon frame when the step yields one.
 */
#include "tray/tray.hpp"

#include <string>

namespace quillet::tray {

namespace {

// Process-wide, as the toolkit delivers activations without our context.
std::optional<PostEvent>& menu_handler() {
  // The handler is empty until install_menu_handler runs, and activations before then are dropped.
  static std::optional<PostEvent> handler;
  return handler;
}

void on_activate(GtkMenuItem* item, gpointer id) {
  // A panel may send a click to a disabled item; it does nothing, as on screen.
  if (!gtk_widget_is_sensitive(GTK_WIDGET(item))) return;
  // Only posted here: the event loop's handler acts on it later.
  if (const auto& handler = menu_handler()) {
    // id is the heap string given when the signal was connected; delete_id frees it when the
    // handler is disconnected or the item is finalized.
    dispatch_menu_event(*handler, *static_cast<const std::string*>(id));
  }
}

void delete_id(gpointer id, GClosure*) {
  delete static_cast<std::string*>(id);
}

// A persistent item: kept alive by us while it is out of the menu during a rebuild.
gtk::Owned<GtkWidget> make_item(std::string_view id, bool activatable) {
  // The item starts with an empty label, and set_texts fills it in on the first refresh.
  GtkWidget* item = gtk_menu_item_new_with_label("");
  if (activatable) {
    g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), new std::string(id), delete_id,
                          GConnectFlags{});
  }
  gtk_widget_show(item);
  // ref_sink takes our own reference, so removing the item from a menu does not destroy it.
  return gtk::Owned<GtkWidget>::ref_sink(item);
}

void detach(GtkWidget* widget) {
  if (GtkWidget* parent = gtk_widget_get_parent(widget)) {
    gtk_container_remove(GTK_CONTAINER(parent), widget);
  }
}

}  // namespace

struct TrayState::Widgets {
  gtk::Owned<GtkWidget> menu;
  /// The fixed items by id, the status line included.
  std::map<std::string, gtk::Owned<GtkWidget>, std::less<>> fixed;
  /// Each device's "Remove Device…" item once it has been in the menu; never removed.
  std::map<std::string, gtk::Owned<GtkWidget>, std::less<>> remove_items;
  Indicator indicator;

  ~Widgets() {
    // The indicator is released before the menu it shows is destroyed.
    indicator = Indicator();
    if (menu) gtk_widget_destroy(menu.get());
  }
};

TrayState::TrayState() : widgets_(std::make_unique<Widgets>()) {}
TrayState::TrayState(TrayState&&) noexcept = default;
TrayState& TrayState::operator=(TrayState&&) noexcept = default;
TrayState::~TrayState() = default;

Result<TrayState> build_tray(PostEvent post) {
  TrayState tray;
  TrayState::Widgets& w = *tray.widgets_;
  w.menu = gtk::Owned<GtkWidget>::ref_sink(gtk_menu_new());
  for (std::string_view id :
       {kStatusId, kCodeId, kAddId, kCancelId, kSettingsId, kCheckUpdatesId, kQuitId}) {
    // Every fixed item except the status line posts its id when activated; the status line only
    // displays text.
    w.fixed.emplace(std::string(id), make_item(id, id != kStatusId));
  }
  // A default AppState gives the layout with no peers and no code.
  if (Status shown = tray.refresh_menu(app::AppState{}); !shown) return fail(shown.error());
  tray.last_.reset();  // the first tick shows the real state in full
  install_menu_handler(std::move(post));
  return tray;
}

GtkMenu* TrayState::menu() const {
  return GTK_MENU(widgets_->menu.get());
}

void TrayState::set_indicator(Indicator indicator) {
  widgets_->indicator = std::move(indicator);
  animation_ = Animation{};
}

Status TrayState::refresh_menu(const app::AppState& state) {
  const MenuChange change = menu_change(last_, state);
  // When nothing changed, the widgets are left untouched and last_ is kept.
  if (change == MenuChange::None) return {};
  if (change == MenuChange::Rebuild) rebuild(state);
  // Texts are set after a rebuild as well as when only texts changed, so newly created remove
  // items get their labels.
  set_texts(state);
  // The state is stored only after the widgets match it, so the next comparison is made against
  // what is shown.
  last_ = state;
  return {};
}

void TrayState::rebuild(const app::AppState& state) {
  Widgets& w = *widgets_;
  GtkMenuShell* shell = GTK_MENU_SHELL(w.menu.get());
  // Out of their submenus first: the old device items take their submenus down with them.
  for (const auto& [id, item] : w.remove_items) detach(item.get());
  // Removing the children drops the menu's references to them. Fixed items survive through their
  // Owned handles, while lines, separators and device items have no other owner.
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* child = children; child != nullptr; child = child->next) {
    gtk_container_remove(GTK_CONTAINER(shell), GTK_WIDGET(child->data));
  }
  // g_list_free frees only the list, not the widgets in it.
  g_list_free(children);
  for (const MenuEntry& entry : menu_layout(state)) {
    switch (entry.kind) {
      case MenuEntry::Kind::Fixed:
        // This lookup requires that menu_layout name only ids created in build_tray.
        gtk_menu_shell_append(shell, w.fixed.find(entry.id)->second.get());
        break;
      case MenuEntry::Kind::Line: {
        GtkWidget* line = gtk_menu_item_new_with_label(entry.text.c_str());
        // Lines are insensitive, so they show as plain text and cannot be activated.
        gtk_widget_set_sensitive(line, FALSE);
        gtk_widget_show(line);
        gtk_menu_shell_append(shell, line);
        break;
      }
      case MenuEntry::Kind::Device: {
        auto found = w.remove_items.find(entry.id);
        if (found == w.remove_items.end()) {
          // A device's remove item is created the first time the device appears and is reused
          // afterwards; it posts that device's id.
          found = w.remove_items.emplace(entry.id, make_item(entry.id, true)).first;
        }
        GtkWidget* remove = found->second.get();
        // A fresh submenu is made on each rebuild, since the old one went away with its device
        // item.
        GtkWidget* submenu = gtk_menu_new();
        gtk_menu_shell_append(GTK_MENU_SHELL(submenu), remove);
        GtkWidget* device = gtk_menu_item_new_with_label(entry.text.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(device), submenu);
        gtk_widget_show(submenu);
        gtk_widget_show(device);
        gtk_menu_shell_append(shell, device);
        break;
      }
      case MenuEntry::Kind::Separator: {
        GtkWidget* separator = gtk_separator_menu_item_new();
        gtk_widget_show(separator);
        gtk_menu_shell_append(shell, separator);
        break;
      }
    }
  }
}

void TrayState::set_texts(const app::AppState& state) {
  Widgets& w = *widgets_;
  for (const ItemText& text : item_texts(state)) {
    // As in rebuild, item_texts must name only fixed ids.
    GtkWidget* item = w.fixed.find(text.id)->second.get();
    gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.text.c_str());
    gtk_widget_set_sensitive(item, text.enabled);
  }
  const std::string remove = remove_text();
  for (const auto& [id, item] : w.remove_items) {
    // All remove items share one label, including those of devices no longer in the menu.
    gtk_menu_item_set_label(GTK_MENU_ITEM(item.get()), remove.c_str());
  }
}

Status TrayState::tick(const app::AppState& state, Clock::time_point now) {
  // A menu failure skips the animation step for this tick.
  if (Status refreshed = refresh_menu(state); !refreshed) return refreshed;
  const AnimationStep step = animation_step(animation_, state.status.sending_files, now);
  animation_ = step.next;
  // The icon changes only when the step yields a frame to show.
  if (step.show) set_icon_frame(widgets_->indicator, *step.show);
  return {};
}

std::optional<Clock::time_point> TrayState::animation_deadline() const {
  return animation_.deadline;
}

void install_menu_handler(std::optional<PostEvent> post) {
  // Passing nullopt clears the handler, so later activations do nothing.
  menu_handler() = std::move(post);
}

}  // namespace quillet::tray
