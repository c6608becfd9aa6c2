/*
 * Runs one start: reads the request, then either prints an early exit's text or runs the app with
 * the options. Any failure becomes a log line, an error dialog and exit code 1.
 */
#include "main/program.hpp"

#include <cstdio>

#include "app/run.hpp"
#include "catalogue/catalogue.hpp"
#include "lib/log.hpp"
#include "main/command_line.hpp"
#include "window/dialogs.hpp"

namespace quillet::main {
namespace {

Status start(std::span<const std::string> args, bool& early_exit) {
  auto request = read_start_request(args);
  if (!request) return fail(std::move(request.error()));
  if (const auto* exit = std::get_if<EarlyExit>(&*request)) {
    // The output is flushed before main returns, so nothing is held back.
    std::fwrite(exit->output.data(), 1, exit->output.size(), stdout);
    std::fflush(stdout);
    early_exit = true;
    return {};
  }
  return app::run_app(std::get<runtime::RuntimeOptions>(*std::move(request)));
}

}  // namespace

int main(std::span<const std::string> args) {
  bool early_exit = false;
  const Status ran = start(args, early_exit);
  if (ran) return 0;
  const std::string text = ran.error().full_form();
  log::line("Quillet: " + text);
  // The dialog title is translated in whichever locale is current when the start failed.
  window::show_error_dialog(catalogue::tr("startup.failed"), text);
  return 1;
}

}  // namespace quillet::main
