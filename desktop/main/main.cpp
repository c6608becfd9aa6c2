// The program entry is still to come; the libraries and their tests are built.
#include <cstdio>

int main() {
  std::fputs("Quillet: the desktop program is not built yet.\n", stderr);
  return 1;
}
