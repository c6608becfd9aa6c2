// Test program: shows the main window for states read from standard input, one command per
// line, and prints every posted command and every dialog answer as an "EV" line.
//
//   state {"view":"add","locale":"en","nearby":[{"name":"a","id":"<32 hex>"}],...}
//   show | glyphs (after handling all pending input) | remove NAME | update
//   uptodate|failed|available VERSION | error TITLE<TAB>TEXT
//
// `probe --error TITLE TEXT` only shows the error dialog (used without a display).
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "catalogue/catalogue.hpp"
#include "i18n/i18n.hpp"
#include "window/dialogs.hpp"
#include "window/main_window.hpp"

namespace {

using namespace quillet;
using nlohmann::json;

// One write() on the raw descriptor, bypassing stdio buffering, so each line leaves at once; the
// result is discarded.
void print(const std::string& line) {
  const std::string text = "EV " + line + "\n";
  (void)!write(STDOUT_FILENO, text.data(), text.size());
}

// Only SubmitPairing carries its fields, as compact JSON with a null device when none was chosen;
// command types not listed print as "Other".
std::string describe(const app::Command& command) {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, app::Command::SubmitPairing>) {
          return "SubmitPairing " + json{{"code", c.code},
                                         {"address", c.address},
                                         {"device", c.device ? json(c.device->to_hex()) : json()}}
                                        .dump();
        } else if constexpr (std::is_same_v<T, app::Command::SetLanguage>) {
          return "SetLanguage " + c.locale;
        } else if constexpr (std::is_same_v<T, app::Command::StartPairing>) {
          return "StartPairing";
        } else if constexpr (std::is_same_v<T, app::Command::CancelPairing>) {
          return "CancelPairing";
        } else if constexpr (std::is_same_v<T, app::Command::ToggleManualAddress>) {
          return "ToggleManualAddress";
        } else if constexpr (std::is_same_v<T, app::Command::ToggleAutostart>) {
          return "ToggleAutostart";
        } else if constexpr (std::is_same_v<T, app::Command::HideWindow>) {
          return "HideWindow";
        } else {
          return "Other";
        }
      },
      command.value);
}

// A missing key and a JSON null both give nullopt; any other non-string value makes get throw.
std::optional<std::string> text_field(const json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return std::nullopt;
  return j[key].get<std::string>();
}

// Every key is optional: view "add", locale "en", manual address closed, no nearby devices, zero
// seconds and phase 2 are the defaults.
app::AppState state_from(const json& j) {
  app::AppState state = app::initial_state(j.value("autostart", false));
  const std::string view = j.value("view", "add");
  state.view = view == "code"       ? app::View::OwnCode
               : view == "settings" ? app::View::Settings
                                    : app::View::AddDevice;
  state.locale = j.value("locale", "en");
  state.manual_address_shown = j.value("manual", false);
  for (const json& row : j.value("nearby", json::array())) {
    // Each nearby entry needs "name" and "id", and the id must parse as hex, since the parse
    // result is dereferenced directly.
    state.status.nearby.push_back({row.at("name").get<std::string>(),
                                   *DeviceId::from_hex(row.at("id").get<std::string>()),
                                   row.value("online", false)});
  }
  state.status.pairing_code = text_field(j, "code");
  state.status.code_seconds_left = j.value("seconds", 0);
  state.status.pairing_error = text_field(j, "error");
  state.status.sync_message = text_field(j, "sync");
  state.status.notice = text_field(j, "notice");
  state.status.attempt_phase = j.value("phase", 2);
  state.status.paired = j.value("paired", false);
  return state;
}

// Counts the glyphs Pango could not find in a font, over every label of the window.
void count_unknown(GtkWidget* widget, gpointer data) {
  // data is the (unknown glyphs, mapped labels) pair the caller zeroes; unmapped labels add to
  // neither total.
  auto* counts = static_cast<std::pair<int, int>*>(data);
  if (GTK_IS_LABEL(widget) && gtk_widget_get_mapped(widget)) {
    counts->first += pango_layout_get_unknown_glyphs_count(gtk_label_get_layout(GTK_LABEL(widget)));
    counts->second += 1;
  }
  // forall, unlike foreach, also visits internal children, so labels inside buttons and combo
  // boxes are counted.
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), count_unknown, data);
}

// Shared by the stdin watch and the deferred dialog callbacks, which reach it by reference.
struct Probe {
  std::unique_ptr<window::MainWindow> window;
  app::AppState state = app::initial_state(false);
};

// Runs a dialog from the main loop, never from inside a signal handler.
template <class Fn>
void later(Fn fn) {
  // The destroy notify frees the heap copy once the idle source is removed after its single run.
  auto* heap = new Fn(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        (*static_cast<Fn*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<Fn*>(data); });
}

// Splits at the first space into a verb and the rest; an unknown verb only prints "done".
void handle_line(Probe& probe, const std::string& line) {
  const std::size_t space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  window::MainWindow& w = *probe.window;
  if (verb == "state") {
    probe.state = state_from(json::parse(rest));
    // The language changes before render so the rebuilt view uses the state's locale.
    if (i18n::current_locale() != probe.state.locale) i18n::set_language(probe.state.locale);
    window::render(w, probe.state);
  } else if (verb == "show") {
    window::present(w);
  } else if (verb == "glyphs") {
    // A round trip to the X server first: every input event sent before this line is handled.
    gdk_display_sync(gdk_display_get_default());
    while (gtk_events_pending()) gtk_main_iteration();
    // Example: three mapped labels, one missing two glyphs, prints "glyphs 2 3".
    std::pair<int, int> counts{0, 0};
    count_unknown(GTK_WIDGET(w.window.get()), &counts);
    print("glyphs " + std::to_string(counts.first) + " " + std::to_string(counts.second));
  } else if (verb == "remove") {
    // rest is copied because the line is gone when the idle callback runs; probe lives until main
    // returns.
    later([&probe, rest] {
      const bool removed = window::confirm_remove_device(*probe.window, rest);
      print(std::string("remove ") + (removed ? "true" : "false"));
    });
  } else if (verb == "update") {
    // Any text other than "failed" or "available VERSION" keeps the default-constructed result.
    updates::UpdateCheckResult result;
    if (rest == "failed") {
      result.value = updates::UpdateCheckResult::Failed{};
    } else if (rest.starts_with("available ")) {
      // substr(10) skips the ten characters of "available ".
      result.value = updates::UpdateCheckResult::Available{rest.substr(10)};
    }
    later([&probe, result] {
      window::show_update_result(*probe.window, result);
      print("update closed");
    });
  } else if (verb == "error") {
    const std::size_t tab = rest.find('\t');
    // Without a tab, find gives npos and npos + 1 wraps to 0, so title and text are both the whole
    // rest.
    later([title = rest.substr(0, tab), text = rest.substr(tab + 1)] {
      window::show_error_dialog(title, text);
      print("error closed");
    });
  }
  // Printed at once, so for dialog verbs it comes before the dialog's own line.
  print("done " + verb);
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer data) {
  gchar* raw = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &raw, &length, nullptr, nullptr);
  // End of file or a read error quits the main loop and drops the watch.
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  // Built from the reported length, so embedded NUL bytes are kept; empty lines are then ignored.
  std::string line(raw != nullptr ? raw : "", length);
  g_free(raw);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty()) handle_line(*static_cast<Probe*>(data), line);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  catalogue::init_backend();
  // Runs before gtk_init, and prints only after the dialog returns.
  if (argc == 4 && std::string(argv[1]) == "--error") {
    window::show_error_dialog(argv[2], argv[3]);
    print("error returned");
    return 0;
  }
  gtk_init(&argc, &argv);
  Probe probe;
  // Only Action events are reported; other user events pass silently.
  auto created = window::create_main_window([](app::UserEvent event) {
    if (const auto* action = std::get_if<app::UserEvent::Action>(&event.value)) {
      print("command " + describe(action->command));
    }
  });
  if (!created) {
    std::fprintf(stderr, "probe: %s\n", created.error().full_form().c_str());
    return 1;
  }
  probe.window = std::move(*created);
  GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
  // HUP is watched too, so a closed input still wakes on_stdin.
  g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP), on_stdin, &probe);
  print("ready");
  gtk_main();
  g_io_channel_unref(input);
  return 0;
}
