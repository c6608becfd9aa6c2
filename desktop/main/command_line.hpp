#pragma once

#include <span>
#include <string>
#include <variant>

#include "lib/error.hpp"
#include "runtime/runtime.hpp"

namespace quillet::main {

/// The program ends at once: this text goes to standard output and the exit code is 0.
struct EarlyExit {
  std::string output;
  friend bool operator==(const EarlyExit&, const EarlyExit&) = default;
};

/// What the arguments ask for: a run with these options, or an early exit.
using CommandLine = std::variant<runtime::RuntimeOptions, EarlyExit>;

/// "quillet" and the version, as -V prints it.
std::string version_text();

/// The first pass: every "--language" before the last position makes its value current.
Status apply_language_arguments(std::span<const std::string> args);

/// The second pass over all options, in order; --language values become current as met. An
/// argument that is not valid UTF-8 is unknown where an option or a --connect value is read.
Result<CommandLine> read_arguments(std::span<const std::string> args);

/// Language choice and both passes, as the program runs them at start.
Result<CommandLine> read_start_request(std::span<const std::string> args);

}  // namespace quillet::main
