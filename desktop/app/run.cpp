/*
 * Starts the desktop program: it checks the display variables and GTK, loads the language and the
 * autostart setting into the first HandlerState, then starts the core worker on its own thread
 * with the command receiver and a loop proxy. The event loop hands every event to handle_event
 * with a GtkEnvironment holding the command sender. Once the loop ends, the worker is stopped and
 * joined, the interface released, and any kept fatal text becomes the returned error.
 */
#include "app/run.hpp"

#include <gtk/gtk.h>

#include <cstdlib>

#include "app/gtk_environment.hpp"
#include "app/session.hpp"
#include "app/worker.hpp"
#include "autostart/autostart.hpp"
#include "catalogue/catalogue.hpp"
#include "i18n/i18n.hpp"
#include "lib/invariant.hpp"
#include "shell/event_loop.hpp"

namespace quillet::app {
namespace {

// Unset gives nullopt, kept apart from an empty value, which require_graphical_session also
// refuses.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

Status run_app(runtime::RuntimeOptions options, runtime::StartParameters parameters) {
  if (auto session = require_graphical_session(env_text("DISPLAY"), env_text("WAYLAND_DISPLAY"));
      !session) {
    return session;
  }
  // A display named but unreachable is no graphical session either.
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail(Error::message(catalogue::tr("startup.graphical-session-required")));
  }
  i18n::init();
  auto autostart = autostart::is_enabled();
  if (!autostart) {
    return fail(
        std::move(autostart.error()).context(catalogue::tr("settings.autostart-read-failed")));
  }
  HandlerState state(initial_state(*autostart));

  shell::EventLoop loop;
  auto [sender, receiver] = channel::unbounded<Command>();
  std::thread worker =
      spawn_thread([start = WorkerStart{std::move(options), std::move(receiver), loop.proxy(),
                                        std::move(parameters)}]() mutable {
        worker_thread_main(std::move(start));
      });
  GtkEnvironment env(loop.proxy(), std::move(sender));
  loop.run([&](const shell::LoopEvent& event, shell::ControlFlow& flow) {
    handle_event(state, env, event, flow);
  });

  // The worker returns only on Quit, a disconnected channel or a failed turn, so the channel is
  // closed before the join.
  env.close_worker_channel();
  worker.join();
  env.release_interface();
  if (state.fatal) return fail(Error::message(*state.fatal));
  return {};
}

}  // namespace quillet::app
