// Building the three views and their signal handlers.
#include <memory>

#include "catalogue/catalogue.hpp"
#include "window/input.hpp"
#include "window/main_window.hpp"
#include "window/plan.hpp"

namespace quillet::window {

namespace {

using app::Command;
using app::UserEvent;

// Connects `fn` to a signal whose handler takes the instance and the user data.
template <class Fn>
void connect(gpointer instance, const char* signal, Fn fn) {
  // The callable stays on the heap for the connection's lifetime; GLib calls the destroy notify
  // when the handler is disconnected or the instance finalized.
  auto* heap = new Fn(std::move(fn));
  // The unary + turns the captureless lambda into a function pointer that G_CALLBACK can cast.
  g_signal_connect_data(
      instance, signal, G_CALLBACK(+[](gpointer, gpointer data) { (*static_cast<Fn*>(data))(); }),
      heap, [](gpointer data, GClosure*) { delete static_cast<Fn*>(data); }, GConnectFlags{});
}

// The same for "notify::…" signals, whose handler also gets the property.
template <class Fn>
void connect_notify(gpointer instance, const char* signal, Fn fn) {
  // Same ownership as connect; only the trampoline differs, accepting the GParamSpec argument.
  auto* heap = new Fn(std::move(fn));
  g_signal_connect_data(
      instance, signal,
      G_CALLBACK(+[](gpointer, GParamSpec*, gpointer data) { (*static_cast<Fn*>(data))(); }), heap,
      [](gpointer data, GClosure*) { delete static_cast<Fn*>(data); }, GConnectFlags{});
}

// Left-aligned and wrapping; the 32-character cap keeps long translations on several lines.
GtkWidget* plain_label(const std::string& text) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 32);
  return label;
}

void set_margins(GtkWidget* widget, int start, int end, int top, int bottom) {
  gtk_widget_set_margin_start(widget, start);
  gtk_widget_set_margin_end(widget, end);
  gtk_widget_set_margin_top(widget, top);
  gtk_widget_set_margin_bottom(widget, bottom);
}

// No expand or fill, so children keep their natural height and stack in packing order.
void pack(GtkWidget* box, GtkWidget* child) {
  gtk_box_pack_start(GTK_BOX(box), child, FALSE, FALSE, 0);
}

// What the code, address, device and Pair handlers of one `AddDevice` build share.
struct PairWidgets {
  // Weak references, locked in each handler: a missing code entry or Pair makes handlers return
  // early, while a missing address or combo counts as empty.
  gtk::Weak<GtkEntry> code;
  gtk::Weak<GtkEntry> address;
  gtk::Weak<GtkComboBox> combo;
  gtk::Weak<GtkButton> pair;
  // Whether an address entry was built; only without one does the sixth digit submit at once.
  bool has_address = false;
  // In the order of state.status.nearby, which is also the chooser's row order after the
  // placeholder at index 0.
  std::shared_ptr<const std::vector<DeviceId>> nearby_ids;
  // Shared with the window: build_view and a submission set it, and sanitize_code_entry sets it
  // around its own rewrite of the entry.
  std::shared_ptr<bool> busy;
  PostEvent post;
};

std::string text_of(const gtk::Owned<GtkEntry>& entry) {
  return entry ? gtk_entry_get_text(entry.get()) : "";
}

// Keeps only six digits in the code entry and updates the chooser and Pair.
void sanitize_code_entry(const PairWidgets& p) {
  if (*p.busy) return;
  const gtk::Owned<GtkEntry> code = p.code.lock();
  const gtk::Owned<GtkButton> pair = p.pair.lock();
  if (!code || !pair) return;
  *p.busy = true;
  const std::string typed = gtk_entry_get_text(code.get());
  const std::string digits = keep_digits(typed, 6);
  if (digits != typed) {
    gtk_entry_set_text(code.get(), digits.c_str());
    // Position -1 puts the cursor at the end of the rewritten text.
    gtk_editable_set_position(GTK_EDITABLE(code.get()), -1);
  }
  *p.busy = false;
  const std::string address = text_of(p.address.lock());
  const gtk::Owned<GtkComboBox> combo = p.combo.lock();
  // The chooser stays usable only while the address is blank.
  if (combo) gtk_widget_set_sensitive(GTK_WIDGET(combo.get()), is_blank(address));
  // Without a chooser the active index is -1; the nearby count goes along for pair_ready to judge
  // it.
  const PairInputs inputs{digits, address, combo ? gtk_combo_box_get_active(combo.get()) : -1,
                          p.nearby_ids->size()};
  gtk_widget_set_sensitive(GTK_WIDGET(pair.get()), pair_ready(inputs));
}

void on_code_changed(const PairWidgets& p) {
  if (*p.busy) return;
  sanitize_code_entry(p);
  const gtk::Owned<GtkButton> pair = p.pair.lock();
  // The sixth digit submits at once while the address section is closed.
  if (!p.has_address && pair && gtk_widget_get_sensitive(GTK_WIDGET(pair.get()))) {
    // clicked emits at once, so on_submit_clicked runs here, before this handler returns.
    gtk_button_clicked(pair.get());
  }
}

// Rereads the raw entry text and lets submission decide; nothing is posted when it returns none.
void on_submit_clicked(const PairWidgets& p) {
  if (*p.busy) return;
  const gtk::Owned<GtkEntry> code = p.code.lock();
  const gtk::Owned<GtkButton> pair = p.pair.lock();
  if (!code || !pair) return;
  const gtk::Owned<GtkComboBox> combo = p.combo.lock();
  const std::string typed = gtk_entry_get_text(code.get());
  const std::string address = text_of(p.address.lock());
  const PairInputs inputs{typed, address, combo ? gtk_combo_box_get_active(combo.get()) : -1,
                          p.nearby_ids->size()};
  std::optional<Command::SubmitPairing> submit = submission(inputs, *p.nearby_ids);
  if (!submit) return;
  *p.busy = true;
  gtk_widget_set_sensitive(GTK_WIDGET(pair.get()), FALSE);
  p.post(UserEvent::Action{std::move(*submit)});
}

// Puts the inputs into main_box and the buttons into bar, records the widgets on w, and wires
// every input to one shared PairWidgets.
void build_add_device(MainWindow& w, const app::AppState& state, const AddDevicePlan& plan,
                      GtkWidget* main_box, GtkWidget* bar) {
  GtkWidget* intro = plain_label(plan.intro);
  gtk_widget_set_margin_bottom(intro, 20);
  pack(main_box, intro);
  GtkWidget* code_label = plain_label(plan.code_label);
  gtk_widget_set_margin_bottom(code_label, 8);
  pack(main_box, code_label);
  GtkWidget* code = gtk_entry_new();
  set_entry_placeholder(GTK_ENTRY(code), plan.code_placeholder);
  gtk_entry_set_input_purpose(GTK_ENTRY(code), GTK_INPUT_PURPOSE_DIGITS);
  // Enter in the entry activates the window default, which build_pairing_view makes Pair.
  gtk_entry_set_activates_default(GTK_ENTRY(code), TRUE);
  pack(main_box, code);
  w.code_entry = GTK_ENTRY(code);

  if (plan.chooser) {
    GtkWidget* device_label = plain_label(plan.chooser->label);
    gtk_widget_set_margin_bottom(device_label, 8);
    pack(main_box, device_label);
    GtkWidget* combo = gtk_combo_box_text_new();
    // Row 0 is the placeholder with a null id; it is made active below, so no device is chosen at
    // first.
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(combo), nullptr,
                              plan.chooser->placeholder.c_str());
    for (const DeviceRow& row : plan.chooser->rows) {
      gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(combo), row.id.c_str(), row.label.c_str());
    }
    // The list is freed after use; ellipsizing after 24 characters keeps long device labels from
    // widening the combo.
    GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(combo));
    for (GList* cell = cells; cell != nullptr; cell = cell->next) {
      if (GTK_IS_CELL_RENDERER_TEXT(cell->data)) {
        g_object_set(cell->data, "ellipsize", PANGO_ELLIPSIZE_END, "max-width-chars", 24, nullptr);
      }
    }
    g_list_free(cells);
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 0);
    gtk_widget_set_margin_bottom(combo, 20);
    pack(main_box, combo);
    w.device_combo = GTK_COMBO_BOX(combo);
  }

  GtkWidget* find = command_button(w, plan.find_device, Command::ToggleManualAddress{});
  gtk_button_set_relief(GTK_BUTTON(find), GTK_RELIEF_NONE);
  gtk_widget_set_halign(find, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_top(find, 12);
  pack(main_box, find);

  if (plan.address_placeholder) {
    GtkWidget* address = gtk_entry_new();
    set_entry_placeholder(GTK_ENTRY(address), *plan.address_placeholder);
    gtk_entry_set_activates_default(GTK_ENTRY(address), TRUE);
    gtk_widget_set_margin_top(address, 8);
    pack(main_box, address);
    w.address_entry = GTK_ENTRY(address);
  }

  GtkWidget* pair = gtk_button_new_with_label(plan.submit.c_str());
  // Starts insensitive; sanitize_code_entry enables it once pair_ready accepts the inputs.
  gtk_widget_set_sensitive(pair, FALSE);
  gtk_widget_set_size_request(pair, 64, -1);
  gtk_box_pack_end(GTK_BOX(bar), pair, FALSE, FALSE, 0);
  w.pair_button = GTK_BUTTON(pair);

  GtkWidget* show_code = command_button(w, plan.show_code, Command::StartPairing{});
  gtk_box_pack_start(GTK_BOX(bar), show_code, FALSE, FALSE, 0);
  w.show_code_button = GTK_BUTTON(show_code);

  // A snapshot taken at build time, so chooser indexes refer to the devices as listed when the
  // rows were made.
  auto ids = std::make_shared<std::vector<DeviceId>>();
  for (const runtime::PeerStatus& row : state.status.nearby) ids->push_back(row.id);
  auto shared = std::make_shared<const PairWidgets>(PairWidgets{
      .code = gtk::Weak<GtkEntry>(w.code_entry),
      .address = gtk::Weak<GtkEntry>(w.address_entry),
      .combo = gtk::Weak<GtkComboBox>(w.device_combo),
      .pair = gtk::Weak<GtkButton>(w.pair_button),
      .has_address = w.address_entry != nullptr,
      .nearby_ids = std::move(ids),
      .busy = w.busy,
      .post = w.post,
  });
  // Every handler holds the same shared_ptr, so the PairWidgets lives until the last of these
  // connections is destroyed.
  connect(pair, "clicked", [shared] { on_submit_clicked(*shared); });
  if (w.device_combo)
    connect(w.device_combo, "changed", [shared] { sanitize_code_entry(*shared); });
  connect(code, "changed", [shared] { on_code_changed(*shared); });
  if (w.address_entry) {
    connect(w.address_entry, "changed", [shared] { sanitize_code_entry(*shared); });
  }
}

// Builds the own-code body: a heading, an empty selectable 30-point code label and an empty dimmed
// countdown label, both recorded on w, with Cancel in the bar.
void build_own_code(MainWindow& w, const OwnCodePlan& plan, GtkWidget* main_box, GtkWidget* bar) {
  pack(main_box, plain_label(plan.heading));
  GtkWidget* code = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(code), 0.5);
  gtk_label_set_selectable(GTK_LABEL(code), TRUE);
  gtk_widget_set_margin_top(code, 20);
  PangoAttrList* attrs = pango_attr_list_new();
  pango_attr_list_insert(attrs, pango_attr_size_new(30 * PANGO_SCALE));
  gtk_label_set_attributes(GTK_LABEL(code), attrs);
  pango_attr_list_unref(attrs);
  pack(main_box, code);
  w.code_label = GTK_LABEL(code);
  GtkWidget* countdown = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(countdown), 0.5);
  gtk_widget_set_margin_top(countdown, 8);
  gtk_style_context_add_class(gtk_widget_get_style_context(countdown), "dim-label");
  pack(main_box, countdown);
  w.countdown_label = GTK_LABEL(countdown);
  gtk_box_pack_start(GTK_BOX(bar), command_button(w, plan.cancel, Command::CancelPairing{}), FALSE,
                     FALSE, 0);
}

GtkLabel* new_status_label() {
  return GTK_LABEL(plain_label(""));
}

// Shared frame of both pairing views: an expanding main_box, then a separator and the button bar;
// Close is packed last.
void build_pairing_view(MainWindow& w, const app::AppState& state, const ViewPlan& plan) {
  GtkWidget* content = GTK_WIDGET(w.content_box);
  GtkWidget* main_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  set_margins(main_box, 24, 24, 24, 24);
  gtk_box_pack_start(w.content_box, main_box, TRUE, TRUE, 0);
  GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  set_margins(bar, 24, 24, 12, 12);
  if (const auto* add = std::get_if<AddDevicePlan>(&plan.body)) {
    build_add_device(w, state, *add, main_box, bar);
  } else {
    build_own_code(w, std::get<OwnCodePlan>(plan.body), main_box, bar);
  }
  // Packed at the end after Pair, so Pair stays rightmost and Close sits to its left.
  GtkWidget* close = command_button(w, plan.close, Command::HideWindow{});
  gtk_widget_set_size_request(close, 64, -1);
  gtk_box_pack_end(GTK_BOX(bar), close, FALSE, FALSE, 0);
  GtkLabel* status = new_status_label();
  // no_show_all keeps the status label hidden through show_all below until it is shown explicitly.
  gtk_widget_set_no_show_all(GTK_WIDGET(status), TRUE);
  gtk_widget_set_margin_top(GTK_WIDGET(status), 16);
  // ref_sink takes the floating reference, so w.status_label holds the label alive on its own.
  w.status_label = gtk::Owned<GtkLabel>::ref_sink(status);
  pack(main_box, GTK_WIDGET(status));
  pack(content, gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));
  pack(content, bar);
  gtk_widget_show_all(content);
  // Pair is the default of `AddDevice`, Close that of `OwnCode`: Enter there only hides the
  // window, and the focus stays off the selectable code, which would show fully selected.
  GtkWidget* default_button = w.pair_button ? GTK_WIDGET(w.pair_button) : close;
  // can-default must be set before grab_default succeeds; activates_default on the entries then
  // reaches this button.
  gtk_widget_set_can_default(default_button, TRUE);
  gtk_widget_grab_default(default_button);
  // Focus goes to the code entry in AddDevice and to Close in OwnCode.
  w.focus_widget = w.code_entry ? GTK_WIDGET(w.code_entry) : default_button;
}

// Builds a language row and an autostart row, each with its label left and its control right,
// separated by a line.
void build_settings(MainWindow& w, const SettingsPlan& plan) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  set_margins(box, 24, 24, 32, 32);

  GtkWidget* language_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
  gtk_widget_set_size_request(language_row, -1, 48);
  GtkWidget* language_label = gtk_label_new(plan.language.c_str());
  gtk_label_set_xalign(GTK_LABEL(language_label), 0);
  gtk_box_pack_start(GTK_BOX(language_row), language_label, TRUE, TRUE, 0);
  GtkWidget* combo = gtk_combo_box_text_new();
  gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(combo), "zh", plan.language_zh.c_str());
  gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(combo), "en", plan.language_en.c_str());
  // Selects the row whose id equals the state's locale; any other locale leaves no row active.
  gtk_combo_box_set_active_id(GTK_COMBO_BOX(combo), plan.active_language.c_str());
  gtk_widget_set_size_request(combo, 128, -1);
  gtk_widget_set_valign(combo, GTK_ALIGN_CENTER);
  gtk_box_pack_end(GTK_BOX(language_row), combo, FALSE, FALSE, 0);
  pack(box, language_row);

  pack(box, gtk_separator_new(GTK_ORIENTATION_HORIZONTAL));

  GtkWidget* autostart_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
  gtk_widget_set_size_request(autostart_row, -1, 48);
  GtkWidget* autostart_label = gtk_label_new(plan.autostart.c_str());
  gtk_label_set_xalign(GTK_LABEL(autostart_label), 0);
  gtk_box_pack_start(GTK_BOX(autostart_row), autostart_label, TRUE, TRUE, 0);
  GtkWidget* toggle = gtk_switch_new();
  gtk_switch_set_active(GTK_SWITCH(toggle), plan.autostart_on);
  gtk_widget_set_valign(toggle, GTK_ALIGN_CENTER);
  gtk_box_pack_end(GTK_BOX(autostart_row), toggle, FALSE, FALSE, 0);
  gtk_label_set_mnemonic_widget(GTK_LABEL(autostart_label), toggle);
  pack(box, autostart_row);
  w.autostart_switch = GTK_SWITCH(toggle);

  // Copies of the shared flag and post function, so the handlers need nothing else from w.
  std::shared_ptr<bool> busy = w.busy;
  PostEvent post = w.post;
  // Connected after set_active_id, so the initial selection posts nothing; busy guards changes
  // during a rebuild.
  connect(combo, "changed", [busy, post, combo = gtk::Weak<GtkComboBox>(GTK_COMBO_BOX(combo))] {
    if (*busy) return;
    const gtk::Owned<GtkComboBox> live = combo.lock();
    const gchar* id = live ? gtk_combo_box_get_active_id(live.get()) : nullptr;
    if (id == nullptr) return;
    const std::string locale = id;
    // A null id (no active row) and any id but the two known ones post nothing.
    if (locale == "zh" || locale == "en") post(UserEvent::Action{Command::SetLanguage{locale}});
  });
  // Fires on every change of the switch state, whether from a click or from code while busy is
  // false.
  connect_notify(toggle, "notify::active", [busy, post] {
    if (*busy) return;
    post(UserEvent::Action{Command::ToggleAutostart{}});
  });
  // No status line in this view: the label exists but is not packed.
  w.status_label = gtk::Owned<GtkLabel>::ref_sink(new_status_label());
  // Not expanded, so the rows stay at the top of the content box.
  gtk_box_pack_start(w.content_box, box, FALSE, FALSE, 0);
  gtk_widget_show_all(GTK_WIDGET(w.content_box));
}

}  // namespace

// The command is moved into the closure once and copied into a new event on each click.
GtkWidget* command_button(MainWindow& w, const std::string& text, Command command) {
  GtkWidget* button = gtk_button_new_with_label(text.c_str());
  connect(button, "clicked",
          [post = w.post, command = std::move(command)] { post(UserEvent::Action{command}); });
  return button;
}

// Destroys the content box's children, clears every widget pointer on w, raises busy, then builds
// the view that plan_view returns for state.
void build_view(MainWindow& w, const app::AppState& state) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(w.content_box));
  for (GList* child = children; child != nullptr; child = child->next) {
    gtk_widget_destroy(GTK_WIDGET(child->data));
  }
  g_list_free(children);
  // Cleared so builders can leave unused parts null, and the has_address and default-button checks
  // see only this build's widgets.
  w.code_entry = nullptr;
  w.address_entry = nullptr;
  w.device_combo = nullptr;
  w.pair_button = nullptr;
  w.show_code_button = nullptr;
  w.code_label = nullptr;
  w.countdown_label = nullptr;
  w.autostart_switch = nullptr;
  w.focus_widget = nullptr;
  *w.busy = true;

  const ViewPlan plan = plan_view(state);
  // The size request comes from the plan: 368 wide, and 160 to 280 high depending on the view.
  gtk_widget_set_size_request(GTK_WIDGET(w.content_box), plan.width, plan.height);
  gtk_window_set_title(w.window.get(), plan.title.c_str());
  if (const auto* settings = std::get_if<SettingsPlan>(&plan.body)) {
    build_settings(w, *settings);
  } else {
    build_pairing_view(w, state, plan);
  }
}

}  // namespace quillet::window
