/*
 * Writes one line to standard error from a single buffer of text plus line feed, going on after
 * interrupted and partial writes and giving up quietly on failure.
 */
#include "lib/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace quillet::log {

void line(std::string_view text) {
  std::string buffer;
  buffer.reserve(text.size() + 1);
  buffer.append(text);
  buffer.push_back('\n');
  const char* data = buffer.data();
  size_t left = buffer.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report to
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace quillet::log
