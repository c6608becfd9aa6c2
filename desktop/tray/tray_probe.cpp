// Test-only program: the real tray driven by states read line by line (JSON) from a pipe; each
// command the menu posts is printed as "EV command <text>" once the main loop takes it up.
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "catalogue/catalogue.hpp"
#include "i18n/i18n.hpp"
#include "tray/tray.hpp"

namespace {

using namespace quillet;

// Sends one "EV kind data" line, or just "EV kind" when data is empty, with a single write to the
// stdout descriptor and not through stdio buffering, so the reader sees each event as soon as it
// is made.
void event(const std::string& kind, const std::string& data = {}) {
  const std::string line = "EV " + kind + (data.empty() ? "" : " " + data) + "\n";
  (void)!write(STDOUT_FILENO, line.data(), line.size());
}

// Maps a command to the fixed token the test matches; RemoveDevice carries its device id in hex,
// and any other command prints "other".
std::string command_text(const app::Command& command) {
  using C = app::Command;
  if (command.is<C::ShowPairing>()) return "show-pairing";
  if (command.is<C::CancelPairing>()) return "cancel-pairing";
  if (command.is<C::ShowSettings>()) return "show-settings";
  if (command.is<C::CheckForUpdates>()) return "check-updates";
  if (command.is<C::Quit>()) return "quit";
  if (const auto* remove = std::get_if<C::RemoveDevice>(&command.value)) {
    return "remove-device " + remove->id.to_hex();
  }
  return "other";
}

// An absent key gives nullopt; a present key whose value is not a string, null included, makes
// nlohmann's get throw.
std::optional<std::string> text_field(const nlohmann::json& json, const char* name) {
  if (!json.contains(name)) return std::nullopt;
  return json.at(name).get<std::string>();
}

// Each line is a whole state, built fresh from initial_state(false). Keys left out take the
// defaults given here: locale "en", the add-device view, no peers and zero seconds. A view text
// other than "own-code" or "settings" falls back to AddDevice.
app::AppState parse_state(const nlohmann::json& json) {
  app::AppState state = app::initial_state(false);
  state.locale = json.value("locale", "en");
  const std::string view = json.value("view", "add-device");
  state.view = view == "own-code"   ? app::View::OwnCode
               : view == "settings" ? app::View::Settings
                                    : app::View::AddDevice;
  // Each peer row is a three-element array: a text, a device id in hex, and a bool.
  for (const auto& row : json.value("peers", nlohmann::json::array())) {
    state.status.peers.push_back({row.at(0).get<std::string>(),
                                  *DeviceId::from_hex(row.at(1).get<std::string>()),
                                  row.at(2).get<bool>()});
  }
  state.status.pairing_code = text_field(json, "code");
  state.status.code_seconds_left = json.value("seconds", 0);
  state.status.pairing_error = text_field(json, "pairing_error");
  state.status.sync_message = text_field(json, "sync_message");
  state.status.notice = text_field(json, "notice");
  state.update_check_running = json.value("checking", false);
  state.status.sending_files = json.value("sending", false);
  return state;
}

// Shared between the input watch and the timer callback. `tray` is optional because it is built in
// main after the Probe exists.
struct Probe {
  std::optional<tray::TrayState> tray;
  app::AppState state = app::initial_state(false);
  // Id of the pending animation timeout, or 0 when none is armed.
  guint timer = 0;
  // Bytes already read that do not yet end in a newline.
  std::string pending;
  int applied = 0;
  GMainLoop* loop = nullptr;

  // As the event loop does: tick after every event, wake at the animation deadline.
  void tick() {
    if (Status ticked = tray->tick(state, tray::Clock::now()); !ticked) {
      event("error", ticked.error().full_form());
    }
    // Any earlier timeout is dropped first, so at most one wakeup is pending. A new one is armed
    // only while the tray reports a deadline.
    if (timer != 0) g_source_remove(timer);
    timer = 0;
    if (const auto deadline = tray->animation_deadline()) {
      // Rounding up keeps the timer from firing before the deadline; for example, 2.3 ms left
      // becomes 3 ms. A deadline already passed gives a negative wait, which is clamped to 0 so
      // the timer fires at once.
      const auto wait =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - tray::Clock::now());
      timer = g_timeout_add(static_cast<guint>(std::max<int64_t>(wait.count(), 0)), on_timer, this);
    }
  }

  static gboolean on_timer(gpointer self) {
    auto* probe = static_cast<Probe*>(self);
    // The id is cleared before tick so that tick does not remove this source, which returning
    // G_SOURCE_REMOVE already ends.
    probe->timer = 0;
    probe->tick();
    return G_SOURCE_REMOVE;
  }

  static gboolean on_input(gint fd, GIOCondition, gpointer self) {
    auto* probe = static_cast<Probe*>(self);
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // The descriptor is non-blocking, so a read that finds no data gives n <= 0 and the watch
    // simply stays installed.
    if (n <= 0) return G_SOURCE_CONTINUE;
    probe->pending.append(buffer, static_cast<size_t>(n));
    // Every complete line in the buffer is applied in order; a line split across reads waits in
    // `pending`. For example, "{…}\n{…" applies the first document and keeps the second.
    for (size_t end; (end = probe->pending.find('\n')) != std::string::npos;) {
      const std::string line = probe->pending.substr(0, end);
      probe->pending.erase(0, end + 1);
      probe->state = parse_state(nlohmann::json::parse(line));
      // The language is switched before tick so the tray is refreshed in the new locale.
      i18n::set_language(probe->state.locale);
      probe->tick();
      // "applied N" is printed only after tick, so the test knows the tray has taken state N.
      event("applied", std::to_string(++probe->applied));
    }
    return G_SOURCE_CONTINUE;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument, the FIFO path; a usage error exits with 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: tray-probe STATE-FIFO\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  catalogue::init_backend();
  i18n::set_language("en");
  // Read-write, so the pipe never reports an end while the test reopens it.
  const int input = open(argv[1], O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (input < 0) {
    std::perror("tray-probe");
    return 2;
  }
  Probe probe;
  probe.loop = g_main_loop_new(nullptr, FALSE);
  // Events that are not Actions are accepted and ignored. An action's text goes onto the heap and
  // is printed from an idle callback. That callback takes ownership through unique_ptr and frees
  // the text.
  const tray::PostEvent post = [](app::UserEvent posted) {
    auto* action = std::get_if<app::UserEvent::Action>(&posted.value);
    if (action == nullptr) return true;
    auto* text = new std::string(command_text(action->command));
    g_idle_add(
        [](gpointer data) {
          std::unique_ptr<std::string> text(static_cast<std::string*>(data));
          event("command", *text);
          return gboolean{G_SOURCE_REMOVE};
        },
        text);
    return true;
  };
  Result<tray::TrayState> built = tray::build_tray(post);
  if (!built) {
    std::fprintf(stderr, "Quillet: %s\n", built.error().full_form().c_str());
    return 1;
  }
  // The tray is built before the indicator because install_tray_icon takes its menu; the indicator
  // is then handed back to the tray.
  probe.tray.emplace(std::move(*built));
  Result<tray::Indicator> indicator = tray::install_tray_icon(probe.tray->menu());
  if (!indicator) {
    std::fprintf(stderr, "Quillet: %s\n", indicator.error().full_form().c_str());
    return 1;
  }
  probe.tray->set_indicator(std::move(*indicator));
  // The input watch is added only once the tray exists, since on_input ticks it.
  g_unix_fd_add(input, G_IO_IN, Probe::on_input, &probe);
  // SIGTERM only quits the loop, so shutdown runs through the normal teardown below.
  g_unix_signal_add(
      SIGTERM,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return gboolean{G_SOURCE_REMOVE};
      },
      probe.loop);
  // "ready" comes after all setup, so the test can start writing states.
  event("ready");
  g_main_loop_run(probe.loop);
  probe.tray.reset();
  g_main_loop_unref(probe.loop);
  close(input);
  return 0;
}
