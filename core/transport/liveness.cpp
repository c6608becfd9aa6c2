/*
 * Turns on TCP keepalive for a socket and sets its idle time, probe interval, probe count and user
 * time-out from the header's constants, stopping at the first setsockopt that fails.
 */
#include "transport/liveness.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace quillet::transport {
namespace {

Status set_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return fail_os();
  return {};
}

}  // namespace

Status watch_liveness(int fd) {
  const struct {
    int level;
    int name;
    int value;
  } options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1},
      {IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(kKeepaliveIdle.count())},
      {IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(kKeepaliveInterval.count())},
      {IPPROTO_TCP, TCP_KEEPCNT, kKeepaliveProbes},
      {IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(kUserTimeout.count())},
  };
  for (const auto& option : options) {
    // Options set before a failure stay set, and the failing call's status is returned unchanged.
    if (auto set = set_option(fd, option.level, option.name, option.value); !set) return set;
  }
  return {};
}

}  // namespace quillet::transport
