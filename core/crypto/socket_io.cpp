#include "crypto/socket_io.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace quillet::crypto {
namespace {

using SteadyClock = std::chrono::steady_clock;

thread_local std::optional<SteadyClock::time_point> io_deadline;

// Waits until `socket` is ready for `events` or the thread's deadline passes. Without a deadline
// the blocking call itself waits (and its socket time-outs apply).
Status wait_ready(int socket, short events) {
  if (!io_deadline) return {};
  for (;;) {
    const auto left = *io_deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return fail(Error::os(ETIMEDOUT));
    // Rounded up, so that a wait never ends just before the deadline and spins.
    const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd ready{.fd = socket, .events = events, .revents = 0};
    const int found = ::poll(&ready, 1, static_cast<int>(std::min<int64_t>(millis, INT_MAX)));
    if (found > 0) return {};
    if (found < 0 && errno != EINTR) return fail_os();
  }
}

// Under a deadline the calls must not block past it, so they never wait themselves.
int io_flags() {
  return io_deadline ? MSG_DONTWAIT : 0;
}

}  // namespace

IoDeadline::IoDeadline(SteadyClock::time_point deadline) : previous_(io_deadline) {
  io_deadline = previous_ ? std::min(*previous_, deadline) : deadline;
}

IoDeadline::~IoDeadline() {
  io_deadline = previous_;
}

Status write_exactly(int socket, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (auto ready = wait_ready(socket, POLLOUT); !ready) return ready;
    ssize_t written = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | io_flags());
    if (written < 0) {
      if (errno == EINTR || (io_deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      return fail_os();
    }
    if (written == 0) return fail(Error::message(kWriteZeroText));
    bytes = bytes.subspan(static_cast<size_t>(written));
  }
  return {};
}

Status read_exactly(int socket, std::span<uint8_t> buffer) {
  while (!buffer.empty()) {
    if (auto ready = wait_ready(socket, POLLIN); !ready) return ready;
    ssize_t got = ::recv(socket, buffer.data(), buffer.size(), io_flags());
    if (got < 0) {
      if (errno == EINTR || (io_deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      return fail_os();
    }
    if (got == 0) return fail(Error::message(kUnexpectedEofText));
    buffer = buffer.subspan(static_cast<size_t>(got));
  }
  return {};
}

}  // namespace quillet::crypto
