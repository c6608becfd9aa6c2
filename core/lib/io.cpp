/*
 * Writes byte buffers completely and reads whole files through raw POSIX descriptors. write_all
 * wraps ::write in a WriteCall and passes it to write_all_with, which holds the retry loop, so
 * tests can drive that loop with scripted answers.
 */
#include "lib/io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/fd.hpp"

namespace quillet::io {

Status write_all_with(const WriteCall& write, std::span<const uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = write(data);
    // An interrupted call took no bytes, so the same remainder is offered again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_os();
    // A call that takes nothing and reports no error would repeat forever, so it ends the loop.
    if (n == 0) return fail(Error::message("failed to write whole buffer"));
    // The min stops a call that reports more bytes than it was offered from moving past the end of
    // the span.
    data = data.subspan(std::min(static_cast<size_t>(n), data.size()));
  }
  return {};
}

Status write_all(int fd, std::span<const uint8_t> data) {
  return write_all_with(
      [fd](std::span<const uint8_t> rest) { return ::write(fd, rest.data(), rest.size()); }, data);
}

Status write_all(int fd, std::string_view data) {
  return write_all(fd, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail_os();
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os();
    }
    // A read of zero is end of file, so an empty file gives an empty string.
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace quillet::io
