/*
 * Passes the arguments, without the program name, to quillet::main::main.
 */
#include <string>
#include <vector>

#include "main/program.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return quillet::main::main(args);
}
