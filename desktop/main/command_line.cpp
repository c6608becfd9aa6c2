/*
 * Turns the program's arguments into either runtime options or an early exit, with error texts
 * taken from the desktop catalogue. read_start_request first picks the UI language from the
 * environment and settings. apply_language_arguments then makes each --language value current, so
 * that read_arguments' errors and the usage text come out in that language. Last, read_arguments
 * reads every option in order.
 */
#include "main/command_line.hpp"

#include "catalogue/catalogue.hpp"
#include "i18n/i18n.hpp"
#include "lib/text.hpp"
#include "main/language.hpp"
#include "updates/build_settings.hpp"

namespace quillet::main {
namespace {

// The text is translated when the error is made, in whatever locale is current at that moment.
Error desktop_error(std::string_view key, std::initializer_list<i18n::Arg> args = {}) {
  return Error::message(catalogue::tr(key, args));
}

// Arguments are read as UTF-8 texts; one that is not names no option and no usable value. The
// replacement characters show the user which argument it was.
Error unknown_argument(std::string_view arg) {
  return desktop_error("args.unknown", {{"arg", text::lossy_utf8(arg)}});
}

Status set_language_argument(std::string_view value) {
  auto locale = match_catalogue_locale(value);
  // The error names no value, and the current locale stays as it was.
  if (!locale) return fail(desktop_error("args.invalid-language"));
  i18n::set_language(*locale);
  return {};
}

}  // namespace

std::string version_text() {
  return "quillet " + std::string(updates::running_version);
}

Status apply_language_arguments(std::span<const std::string> args) {
  // Stops one short of the end because a trailing --language has no value; read_arguments reports
  // that. Values apply in turn, so "--language zh --language en" leaves "en".
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--language") continue;
    if (auto set = set_language_argument(args[i + 1]); !set) return set;
  }
  return {};
}

Result<CommandLine> read_arguments(std::span<const std::string> args) {
  runtime::RuntimeOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    // Returns at once, so later arguments, bogus ones included, are never read; a bad argument
    // before it still fails first.
    if (arg == "-V" || arg == "--version") return EarlyExit{version_text() + "\n"};
    if (arg == "-h" || arg == "--help") return EarlyExit{catalogue::tr("args.usage") + "\n"};
    if (arg == "--listen") {
      if (!has_value) return fail(desktop_error("args.missing-listen"));
      // ++i consumes the next argument even when it looks like an option, so "--listen --connect"
      // fails as address syntax.
      auto listen = SocketAddress::parse(args[++i]);
      if (!listen) return fail(Error::message("invalid socket address syntax"));
      options.listen = *listen;
    } else if (arg == "--connect") {
      if (!has_value) return fail(desktop_error("args.missing-connect"));
      const std::string& value = args[++i];
      // A --connect value is kept exactly as typed, spaces included; only bytes that are not UTF-8
      // are refused, as an unknown argument.
      if (!text::is_valid_utf8(value)) return fail(unknown_argument(value));
      options.connect = value;
    } else if (arg == "--language") {
      if (!has_value) return fail(desktop_error("args.missing-language"));
      if (auto set = set_language_argument(args[++i]); !set) return fail(std::move(set.error()));
    } else {
      return fail(unknown_argument(arg));
    }
  }
  return options;
}

Result<CommandLine> read_start_request(std::span<const std::string> args) {
  // A settings read failure ends the start here, before any argument is looked at, --help and
  // --version included.
  if (auto chosen = choose_ui_language(); !chosen) return fail(std::move(chosen.error()));
  if (auto first = apply_language_arguments(args); !first) return fail(std::move(first.error()));
  return read_arguments(args);
}

}  // namespace quillet::main
