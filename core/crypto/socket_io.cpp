#include "crypto/socket_io.hpp"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

namespace quillet::crypto {

Status write_exactly(int socket, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail_os();
    }
    if (written == 0) return fail(Error::message(kWriteZeroText));
    bytes = bytes.subspan(static_cast<size_t>(written));
  }
  return {};
}

Status read_exactly(int socket, std::span<uint8_t> buffer) {
  while (!buffer.empty()) {
    ssize_t got = ::recv(socket, buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail_os();
    }
    if (got == 0) return fail(Error::message(kUnexpectedEofText));
    buffer = buffer.subspan(static_cast<size_t>(got));
  }
  return {};
}

}  // namespace quillet::crypto
