#pragma once

#include <span>
#include <string>

namespace quillet::main {

/// The desktop program: language, command line, the run sequence; a start-up failure goes to
/// standard error and a dialog. Returns the exit code.
int main(std::span<const std::string> args);

}  // namespace quillet::main
