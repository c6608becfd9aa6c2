// quillet-harness: runs one core runtime without a desktop, for multi-process tests and
// benchmarks. Not a product feature.
//
// Usage: quillet-harness [--listen IP:PORT] [--connect TEXT] [--memory-clipboard] [--cycle-ms N]
// Commands on standard input, one a line:
//   pair | cancel | join CODE | join CODE DEVICE | join-at CODE ADDRESS | forget HEXID | quit
//   with --memory-clipboard only: copy TEXT | copy-file PATH | clipboard
// Standard output: one JSON object a line, flushed: the runtime status after start, after every
// command and whenever it changes; {"error": ...} before the status line of a failed command;
// {"clipboard": TEXT-or-null, "files": [PATH...]-or-null} for `clipboard`; {"fatal": ...} and
// exit code 1 when the runtime cannot start. Standard error carries the runtime's own lines.
// The configuration directory is the usual one (QUILLET_CONFIG_DIR first).
#include <poll.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/memory.hpp"
#include "i18n/i18n.hpp"
#include "lib/invariant.hpp"
#include "pairing/address.hpp"
#include "runtime/clipboard_opener.hpp"
#include "runtime/runtime.hpp"
#include "runtime/status.hpp"
#include "status_json.hpp"

namespace {

using namespace quillet;
using nlohmann::ordered_json;

constexpr std::string_view kUsage =
    "usage: quillet-harness [--listen IP:PORT] [--connect TEXT] [--memory-clipboard] "
    "[--cycle-ms N]\n"
    "commands on standard input, one a line:\n"
    "  pair | cancel | join CODE [DEVICE] | join-at CODE ADDRESS | forget HEXID | quit\n"
    "  with --memory-clipboard only: copy TEXT | copy-file PATH | clipboard\n";

void print(const ordered_json& value) {
  const std::string line = harness::json_line(value) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// What the command line asks for.
struct Arguments {
  runtime::RuntimeOptions options;
  bool memory_clipboard = false;
  std::chrono::milliseconds engine_cycle = sync::kCycle;
  bool help = false;
};

Result<Arguments> parse_arguments(int argc, char** argv) {
  Arguments out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      out.help = true;
    } else if (arg == "--memory-clipboard") {
      out.memory_clipboard = true;
    } else if (arg == "--cycle-ms") {
      int ms = 0;
      const char* text = i + 1 < argc ? argv[++i] : "";
      const auto [end, error] = std::from_chars(text, text + std::strlen(text), ms);
      if (error != std::errc() || *end != '\0' || ms < 1) {
        return fail(Error::message("--cycle-ms needs a whole number of milliseconds from 1"));
      }
      out.engine_cycle = std::chrono::milliseconds(ms);
    } else if (arg == "--listen" || arg == "--connect") {
      if (i + 1 >= argc) {
        return fail(Error::message(arg == "--listen" ? "Missing listen address"
                                                     : "Missing connect address"));
      }
      const std::string value = argv[++i];
      if (arg == "--connect") {
        out.options.connect = value;
      } else if (auto listen = SocketAddress::parse(value)) {
        out.options.listen = *listen;
      } else {
        return fail(Error::message("invalid socket address syntax"));
      }
    } else {
      return fail(Error::message("Unknown argument: " + std::string(arg)));
    }
  }
  return out;
}

// The first word of `line` and the rest after one space.
std::pair<std::string_view, std::string_view> split_word(std::string_view line) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return {line, {}};
  return {line.substr(0, space), line.substr(space + 1)};
}

// One running harness: the runtime and, with --memory-clipboard, its clipboard.
class Harness {
 public:
  Harness(runtime::RuntimeHandle handle, std::shared_ptr<clipboard::MemoryClipboard> memory)
      : handle_(std::move(handle)), memory_(std::move(memory)) {}

  // Acts on one command line; false for `quit`.
  bool run_command(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto [command, rest] = split_word(line);
    if (command == "quit") return false;
    if (command.empty()) return true;  // an empty line only asks for the status
    const Status done = act(command, rest);
    if (!done) print({{"error", done.error().full_form()}});
    print_status(true);
    return true;
  }

  // Prints the status when it differs from the last one printed, or always when `force`.
  void print_status(bool force) {
    runtime::RuntimeStatus status = runtime::runtime_status(handle_);
    if (!force && last_ && *last_ == status) return;
    print(harness::status_json(status));
    last_ = std::move(status);
  }

 private:
  Status act(std::string_view command, std::string_view rest) {
    if (command == "pair") {
      auto code = runtime::start_pairing(handle_);
      if (!code) return fail(std::move(code.error()));
      return {};
    }
    if (command == "cancel") {
      runtime::cancel_pairing(handle_);
      return {};
    }
    if (command == "join") {
      const auto [code, device] = split_word(rest);
      return runtime::join_with_code(
          handle_, code, device.empty() ? std::nullopt : std::optional<std::string>(device));
    }
    if (command == "join-at") {
      const auto [code, address_text] = split_word(rest);
      auto address = pairing::parse_address(address_text);
      if (!address) return fail(std::move(address.error()));
      return runtime::join_with_code_at(handle_, code, *address);
    }
    if (command == "forget") {
      const auto id = DeviceId::from_hex(rest);
      if (!id)
        return fail(
            Error::message("not a device id of 32 hexadecimal digits: " + std::string(rest)));
      return runtime::forget_peer(handle_, *id);
    }
    if (command == "copy" || command == "copy-file" || command == "clipboard") {
      if (!memory_) return fail(Error::message(std::string(command) + " needs --memory-clipboard"));
      if (command == "copy") {
        memory_->set(std::string(rest));
      } else if (command == "copy-file") {
        memory_->set(std::vector<std::filesystem::path>{std::filesystem::path(rest)});
      } else {
        print_clipboard();
      }
      return {};
    }
    return fail(Error::message("unknown command: " + std::string(command)));
  }

  void print_clipboard() {
    const auto value = memory_->get();
    ordered_json out{{"clipboard", nullptr}, {"files", nullptr}};
    if (const auto* text = std::get_if<std::string>(&value)) out["clipboard"] = *text;
    if (const auto* paths = std::get_if<std::vector<std::filesystem::path>>(&value)) {
      auto files = ordered_json::array();
      for (const auto& path : *paths) files.push_back(path.string());
      out["files"] = std::move(files);
    }
    print(out);
  }

  runtime::RuntimeHandle handle_;
  std::shared_ptr<clipboard::MemoryClipboard> memory_;
  std::optional<runtime::RuntimeStatus> last_;
};

// Reads standard input without blocking for longer than `wait_ms`; appends to `buffer`.
// Returns false at end of input.
bool read_input(std::string& buffer, int wait_ms) {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  if (::poll(&input, 1, wait_ms) <= 0) return true;
  char bytes[4096];
  const ssize_t got = ::read(STDIN_FILENO, bytes, sizeof bytes);
  if (got <= 0) return false;
  buffer.append(bytes, static_cast<size_t>(got));
  return true;
}

int run(int argc, char** argv) {
  i18n::init();
  auto arguments = parse_arguments(argc, argv);
  if (!arguments) {
    print({{"fatal", arguments.error().full_form()}});
    std::fputs(kUsage.data(), stderr);
    return 1;
  }
  if (arguments->help) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }

  runtime::StartParameters parameters;
  parameters.engine_cycle = arguments->engine_cycle;
  std::shared_ptr<clipboard::MemoryClipboard> memory;
  if (arguments->memory_clipboard) {
    memory = std::make_shared<clipboard::MemoryClipboard>(true);
    parameters.open_clipboard = runtime::memory_clipboard_opener(memory);
  }
  auto handle = runtime::start_runtime(arguments->options, std::move(parameters));
  if (!handle) {
    print({{"fatal", handle.error().full_form()}});
    return 1;
  }

  Harness harness(*std::move(handle), std::move(memory));
  harness.print_status(true);
  std::string buffer;
  bool open = true;
  while (open) {
    open = read_input(buffer, 250);
    for (size_t newline; (newline = buffer.find('\n')) != std::string::npos;) {
      const std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      if (!harness.run_command(line)) return 0;
    }
    harness.print_status(false);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int code = 1;
  quillet::run_thread_body([&] { code = run(argc, argv); });
  return code;
}
